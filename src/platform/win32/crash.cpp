// The unhandled-exception filter. It runs on the faulting thread, in a process that may be in any
// state, so it allocates nothing: fixed buffers, a log handle opened beforehand, and dbghelp.dll
// loaded only now, by its full System32 path (never searched for, so one planted beside the
// program is never it). MiniDumpWriteDump is given a callback that drops every memory range:
// threads keep their registers, modules their names and versions, and the dump its exception
// stream, but no byte of a stack, the heap or a data section is written.
#include <windows.h>

#include <dbghelp.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/crash.h"
#include "platform/crash_line.h"
#include "platform/log.h"
#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

constexpr int kDumpsKept = 3;
constexpr wchar_t kDumpPattern[] = L"launcher-crash-*.dmp";

std::atomic<HANDLE> log_handle{INVALID_HANDLE_VALUE};
// The log's folder with a trailing backslash, written before log_handle is published.
wchar_t dump_folder[MAX_PATH];

using write_dump_function = decltype(&MiniDumpWriteDump);

// ASCII only; anything else as '?'.
void add_wide(crash_line& line, const wchar_t* part) {
  for (; *part != L'\0' && line.size < sizeof line.text; ++part) {
    line.text[line.size++] = *part < 0x80 ? static_cast<char>(*part) : '?';
  }
}

void append_number(wchar_t* text, std::size_t& at, unsigned value, int width) {
  wchar_t digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 10);
  while (count < width && count < 10) digits[count++] = L'0';
  while (count > 0) text[at++] = digits[--count];
}

// The log's own line start, in UTC.
void add_line_start(crash_line& line, const SYSTEMTIME& now) {
  utc_time time{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds};
  line.add_line_start(time, ::GetCurrentThreadId());
}

// "<module file name>+0x<offset>" of the module that holds `address`.
void add_module(crash_line& line, const void* address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH];
  if (address == nullptr ||
      !::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module) ||
      ::GetModuleFileNameW(module, path, MAX_PATH) == 0) {
    line.add("unknown");
    return;
  }
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/') name = c + 1;
  }
  add_wide(line, name);
  line.add("+0x");
  line.add_number(
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module), 16);
}

// Deletes the oldest dumps until fewer than kDumpsKept are left; their names sort by time.
void make_room() {
  wchar_t pattern[MAX_PATH + 32];
  lstrcpynW(pattern, dump_folder, MAX_PATH);
  lstrcatW(pattern, kDumpPattern);
  for (;;) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    int count = 0;
    wchar_t oldest[MAX_PATH] = L"";
    do {
      ++count;
      if (oldest[0] == L'\0' || lstrcmpW(found.cFileName, oldest) < 0) {
        lstrcpynW(oldest, found.cFileName, MAX_PATH);
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    if (count < kDumpsKept) return;
    wchar_t path[2 * MAX_PATH];
    lstrcpynW(path, dump_folder, MAX_PATH);
    lstrcatW(path, oldest);
    if (!::DeleteFileW(path)) return;
  }
}

BOOL CALLBACK keep_no_memory(PVOID, const PMINIDUMP_CALLBACK_INPUT input,
                             PMINIDUMP_CALLBACK_OUTPUT output) {
  if (input == nullptr || output == nullptr) return TRUE;
  switch (input->CallbackType) {
    case ThreadCallback:
    case ThreadExCallback:
      output->ThreadWriteFlags &= ~(ThreadWriteStack | ThreadWriteInstructionWindow |
                                    ThreadWriteBackingStore | ThreadWriteThreadData);
      return TRUE;
    case ModuleCallback:
      output->ModuleWriteFlags &= ~(ModuleWriteDataSeg | ModuleReferencedByMemory);
      return TRUE;
    case MemoryCallback:
    case RemoveMemoryCallback:
      return FALSE;  // no further ranges
    default:
      return TRUE;
  }
}

// Writes the dump; its file name (without folder) into `name`, or false.
bool write_dump(EXCEPTION_POINTERS* exception, const SYSTEMTIME& now, wchar_t* name) {
  wchar_t system[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(system, MAX_PATH - 16);
  if (length == 0 || length >= MAX_PATH - 16) return false;
  lstrcatW(system, L"\\dbghelp.dll");
  HMODULE dbghelp = ::LoadLibraryExW(system, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dbghelp == nullptr) return false;
  auto write = reinterpret_cast<write_dump_function>(
      reinterpret_cast<void*>(::GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  if (write == nullptr) return false;

  make_room();
  std::size_t at = 0;
  for (const wchar_t* c = L"launcher-crash-"; *c != L'\0'; ++c) name[at++] = *c;
  append_number(name, at, now.wYear, 4);
  append_number(name, at, now.wMonth, 2);
  append_number(name, at, now.wDay, 2);
  name[at++] = L'-';
  append_number(name, at, now.wHour, 2);
  append_number(name, at, now.wMinute, 2);
  append_number(name, at, now.wSecond, 2);
  for (const wchar_t* c = L".dmp"; *c != L'\0'; ++c) name[at++] = *c;
  name[at] = L'\0';
  wchar_t path[2 * MAX_PATH];
  lstrcpynW(path, dump_folder, MAX_PATH);
  lstrcatW(path, name);

  HANDLE file =
      ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION about{};
  about.ThreadId = ::GetCurrentThreadId();
  about.ExceptionPointers = exception;
  about.ClientPointers = FALSE;
  MINIDUMP_CALLBACK_INFORMATION filter{};
  filter.CallbackRoutine = keep_no_memory;
  BOOL written = write(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpNormal, &about,
                       nullptr, &filter);
  ::CloseHandle(file);
  if (!written) ::DeleteFileW(path);
  return written != FALSE;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  HANDLE log = log_handle.load();
  if (log == INVALID_HANDLE_VALUE || exception == nullptr ||
      exception->ExceptionRecord == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  SYSTEMTIME now;
  ::GetSystemTime(&now);
  wchar_t name[64] = L"";
  bool dumped = write_dump(exception, now, name);

  crash_line line;
  add_line_start(line, now);
  line.add("crash: exception 0x");
  line.add_number(exception->ExceptionRecord->ExceptionCode, 16, 8);
  line.add(" at ");
  add_module(line, exception->ExceptionRecord->ExceptionAddress);
  if (dumped) {
    line.add(", minidump ");
    add_wide(line, name);
  } else {
    line.add(", no minidump");
  }
  line.add("\r\n");  // as the log's own lines on Windows
  DWORD written = 0;
  ::WriteFile(log, line.text, static_cast<DWORD>(line.size), &written, nullptr);
  ::FlushFileBuffers(log);
  // The process ends with the exception's code, without the system's error dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_crash_handler() {
  ::SetErrorMode(::GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(on_unhandled_exception);
}

bool report_crashes_to(const std::string& directory) {
  std::optional<std::wstring> folder = to_wide(directory);
  if (!folder || folder->empty() || folder->size() + 40 >= MAX_PATH) return false;
  if (folder->back() != L'\\' && folder->back() != L'/') folder->push_back(L'\\');
  std::optional<std::wstring> file = to_wide(log::kFileName);
  if (!file) return false;
  // Shared for deletion too, so that the log's rotation can still rename the file.
  HANDLE log = ::CreateFileW((*folder + *file).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return false;
  // A second target replaces the first; the filter may read the folder only with its handle.
  HANDLE previous = log_handle.exchange(INVALID_HANDLE_VALUE);
  lstrcpynW(dump_folder, folder->c_str(), MAX_PATH);
  log_handle.store(log);
  if (previous != INVALID_HANDLE_VALUE) ::CloseHandle(previous);
  return true;
}

}  // namespace kv::platform
