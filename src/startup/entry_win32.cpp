// The process entry on Windows: a GUI program (no console) that takes no arguments. The main
// thread enters a single-threaded COM apartment before start-up, because the window shell creates
// and serves the browser view on it; it stays in that apartment until the process ends. Standard
// error goes nowhere here, so the log writes to its file only.
#include <windows.h>

#include <objbase.h>

#include "startup/main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // A failure here shows later as the window shell's own failure, with its alert.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  return kv::startup::main();
}
