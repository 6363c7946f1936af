#include "platform/exit.h"

#include <windows.h>

#include <cstdio>

#if defined(KV_COVERAGE)
// gcov's own: writes the coverage counts gathered so far.
extern "C" void __gcov_dump();
#endif

namespace kv::platform {

void exit_now(int status) {
  std::fflush(nullptr);
#if defined(KV_COVERAGE)
  // The coverage build's counts are written by an exit handler, which TerminateProcess never runs.
  __gcov_dump();
#endif
  // Not ExitProcess, nor the C runtime's exit or _exit (which end in ExitProcess): ExitProcess
  // runs every DLL's detach routine and the program's own exit handlers and TLS callbacks, which
  // destroy static objects that other threads may still use. TerminateProcess on the current
  // process runs none of that and does not return.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  // Not reached; it keeps the function's promise never to return.
  for (;;) ::Sleep(INFINITE);
}

}  // namespace kv::platform
