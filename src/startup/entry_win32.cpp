// The process entry on Windows: a GUI program (no console) that takes no arguments. The main
// thread enters a single-threaded COM apartment before start-up, because the window shell creates
// and serves the browser view on it; it stays in that apartment until the process ends.
//
// The program is usually started from a downloads folder, next to whatever else lies there, and
// the loader looks for a DLL that is not a KnownDLL (bcrypt.dll, CRYPT32.dll) in the program's
// own folder first. Both rules below keep every DLL to System32:
// - the load configuration's DependentLoadFlags (LOAD_LIBRARY_SEARCH_SYSTEM32) covers the static
//   imports, which are resolved before any code of ours runs (honoured from Windows 10 1607,
//   the oldest system the browser runtime supports anyway);
// - SetDefaultDllDirectories, the first call of wWinMain, covers every later LoadLibrary of the
//   process: libcurl's Schannel security provider, the browser runtime's own loads. The WebView2
//   loader itself is loaded by its full path with its own directory allowed.
// Delay-loading the imports instead would cover older systems too, but mingw-w64 has no linker
// support for it and the runtime does not run there.
#include <windows.h>

#include <objbase.h>

#include <cstddef>

#include "platform/exit.h"
#include "startup/main.h"

// The image's load configuration directory: read by the system's loader before any code runs, so
// it must be constant data. Its first field is its size; DependentLoadFlags is the WORD at offset
// 78, Reserved1 in mingw-w64's older declaration.
constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 load_configuration(WORD dependent_load_flags) {
  IMAGE_LOAD_CONFIG_DIRECTORY64 directory{};
  directory.Size = sizeof directory;
  directory.Reserved1 = dependent_load_flags;
  return directory;
}
// The linker takes the directory from this symbol's name.
extern "C" __attribute__((used)) constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used =
    load_configuration(LOAD_LIBRARY_SEARCH_SYSTEM32);
static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 78);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A failure here shows later as the window shell's own failure, with its alert.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  int status = kv::startup::main();
  // The page server's threads are still running; see platform/exit.h.
  kv::platform::exit_now(status);
}
