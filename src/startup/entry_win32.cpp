// The process entry on Windows: a GUI program (no console) that takes no arguments. The main
// thread enters a single-threaded COM apartment before start-up, because the window shell creates
// and serves the browser view on it; it stays in that apartment until the process ends. Standard
// error goes nowhere here, so the log writes to its file only.
//
// The program is usually started from a downloads folder, next to whatever else lies there, and
// the system's loader looks for a DLL that is not a KnownDLL (bcrypt.dll, CRYPT32.dll) in the
// program's own folder first. Every DLL the program uses comes from System32 alone:
// - bcrypt.dll and CRYPT32.dll are delay-loaded (the build links them through delay-import
//   libraries, resources.cmake), so they are loaded on first use, after the first call of
//   wWinMain, SetDefaultDllDirectories, has restricted every later search of the process to
//   System32. That covers libcurl's Schannel provider and the browser runtime's own loads too;
//   the WebView2 loader itself is loaded by its full path.
// - The load configuration's DependentLoadFlags (LOAD_LIBRARY_SEARCH_SYSTEM32, honoured from
//   Windows 10 1607) restricts the static imports as well, should one that is not a KnownDLL be
//   added later. It alone would not do: older systems and Wine ignore it.
#include <windows.h>

#include <objbase.h>

#include <cstddef>

#include "platform/crash.h"
#include "platform/end_request.h"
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
// Found by its name after the link: load_config.py points the image's directory entry at it.
extern "C" __attribute__((used)) constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used =
    load_configuration(LOAD_LIBRARY_SEARCH_SYSTEM32);
static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 78);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  kv::platform::prepare_crash_reports();
  // Without it a request to end that comes before the window ends the process as it always did.
  kv::platform::take_end_requests();
  // A failure here shows later as the window shell's own failure, with its alert.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  int status = kv::startup::main();
  // The page server's threads are still running; see platform/exit.h.
  kv::platform::exit_now(status);
}
