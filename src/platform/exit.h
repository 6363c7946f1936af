// Ending the process at once, once its own teardown is done.
#pragma once

namespace kv::platform {

// Flushes the C standard streams and ends the process with `status`, running no static
// destructors, no exit handlers and no library clean-up: threads that are still serving (the
// page server's) would otherwise meet objects destroyed under them. Never returns.
[[noreturn]] void exit_now(int status);

}  // namespace kv::platform
