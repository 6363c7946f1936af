#include "platform/exit.h"

#include <unistd.h>

#include <cstdio>

#if defined(KV_COVERAGE)
// gcov's own: writes the coverage counts gathered so far.
extern "C" void __gcov_dump();
#endif

namespace kv::platform {

void exit_now(int status) {
  std::fflush(nullptr);
#if defined(KV_COVERAGE)
  // The coverage build's counts are written by an exit handler, which _exit never runs.
  __gcov_dump();
#endif
  // _exit, unlike exit, runs neither atexit handlers nor the destructors of static objects.
  ::_exit(status);
}

}  // namespace kv::platform
