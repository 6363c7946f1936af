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
#include <cstdint>

#include "platform/crash.h"
#include "platform/end_request.h"
#include "platform/exit.h"
#include "platform/win32/stack_guard.h"
#include "startup/main.h"

namespace {

// IMAGE_LOAD_CONFIG_DIRECTORY64 with the security cookie as an address, so that the linker writes
// it and relocates it with the image; every field checked against the system's declaration.
struct load_configuration_directory {
  DWORD size;
  DWORD time_date_stamp;
  WORD major_version;
  WORD minor_version;
  DWORD global_flags_clear;
  DWORD global_flags_set;
  DWORD critical_section_default_timeout;
  ULONGLONG decommit_free_block_threshold;
  ULONGLONG decommit_total_free_threshold;
  ULONGLONG lock_prefix_table;
  ULONGLONG maximum_allocation_size;
  ULONGLONG virtual_memory_threshold;
  ULONGLONG process_affinity_mask;
  DWORD process_heap_flags;
  WORD csd_version;
  WORD dependent_load_flags;  // Reserved1 in mingw-w64's older declaration
  ULONGLONG edit_list;
  const std::uint64_t* security_cookie;
  ULONGLONG se_handler_table;
  ULONGLONG se_handler_count;
};
static_assert(sizeof(load_configuration_directory) == sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64));
static_assert(offsetof(load_configuration_directory, process_heap_flags) ==
              offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, ProcessHeapFlags));
static_assert(offsetof(load_configuration_directory, dependent_load_flags) ==
                  offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) &&
              offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 78);
static_assert(offsetof(load_configuration_directory, security_cookie) ==
                  offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SecurityCookie) &&
              offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SecurityCookie) == 88);
static_assert(offsetof(load_configuration_directory, se_handler_count) ==
              offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SEHandlerCount));

// The image's load configuration directory: read by the system's loader before any code runs, so
// it must be constant data. Its first field is its size.
constexpr load_configuration_directory load_configuration(WORD dependent_load_flags,
                                                          const std::uint64_t* security_cookie) {
  load_configuration_directory directory{};
  directory.size = sizeof directory;
  directory.dependent_load_flags = dependent_load_flags;
  directory.security_cookie = security_cookie;
  return directory;
}

}  // namespace

// Found by its name after the link: load_config.py points the image's directory entry at it.
extern "C" __attribute__((used)) constinit const load_configuration_directory _load_config_used =
    load_configuration(LOAD_LIBRARY_SEARCH_SYSTEM32, &__stack_chk_guard);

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
