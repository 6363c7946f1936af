// main: the launcher's whole run on the main thread, from the single-instance guard to the
// teardown. The process entry of each platform (entry_posix.cpp, entry_win32.cpp) calls it once;
// it returns the exit status, 0 on every path.
#pragma once

#include "platform/system.h"

namespace kv::startup {

int main();

// The same run with the release folder, the install and the window host's files going through
// `os`.
int main(platform::system& os);

}  // namespace kv::startup
