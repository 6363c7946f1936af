// main: the launcher's whole run on the main thread, from the single-instance guard to the
// teardown. The process entry of each platform (entry_posix.cpp, entry_win32.cpp) calls it once;
// it returns the exit status, 0 on every path.
#pragma once

namespace kv::startup {

int main();

}  // namespace kv::startup
