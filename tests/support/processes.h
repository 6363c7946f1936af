// The machine's processes as /proc lists them (Linux), for tests that look for what a run started
// or left behind: by the folder their executable lies in, or by their parent.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

// The processes whose executable lies in `folder` or below it.
std::vector<int> processes_running_from(const std::string& folder);

// The processes whose parent is `parent`.
std::vector<int> children_of(int parent);

// The parent of `pid`; 0 when it is gone.
int parent_of(int pid);

// The command line of `pid`, its arguments each ended by a NUL; "" when it is gone.
std::string command_line_of(int pid);

// Every process id /proc lists now.
std::vector<int> process_ids();

}  // namespace kv::test
