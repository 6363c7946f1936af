// Built into development builds only (see crash.h); the release program has no way to crash on
// purpose.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/crash.h"

namespace kv::platform {
namespace {

// Writes past the end of a local array, as an overflow would: in a build with the stack
// protector the function's guard check ends the process on its return.
[[gnu::noinline]] void overrun_the_stack() {
  char buffer[16];
  volatile std::size_t length = sizeof buffer + 48;
  volatile char* at = buffer;
  for (std::size_t i = 0; i < length; ++i) at[i] = 'x';
}

}  // namespace

void start_crash_trigger() {
  const char* variable = std::getenv("KV_CRASH_TRIGGER_FILE");
  if (variable == nullptr || *variable == '\0') return;
  std::thread([path = std::filesystem::path(variable)] {
    std::error_code ignored;
    while (!std::filesystem::exists(path, ignored)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A file that says "stack": an overrun of a stack buffer.
    std::ifstream file(path);
    std::string said;
    file >> said;
    if (said == "stack") overrun_the_stack();
    // Otherwise a real store through a null pointer (an access violation, SIGSEGV), which the
    // compiler cannot turn into a trap instruction.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }).detach();
}

}  // namespace kv::platform
