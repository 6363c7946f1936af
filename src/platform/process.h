// Starting a program and waiting for its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

using native_process = std::intptr_t;

struct process_command {
  std::string program;                 // full path; it is also the first command-line item
  std::vector<std::string> arguments;  // further command-line items
  std::string working_directory;
  std::vector<std::string> environment;  // the whole environment, "NAME=value" entries in order
};

// Starts `command` with its standard streams on the null device and no other handle of ours
// inherited. nullopt when the program cannot be started.
std::optional<native_process> start_process(const process_command& command);

// The system's id of `process`, for the log; call before `wait_for_exit` releases it.
long process_id(native_process process);

// Blocks until `process` has ended (its exit status is not reported), then releases it. Call
// once per started process, from any thread.
void wait_for_exit(native_process process);

}  // namespace kv::platform
