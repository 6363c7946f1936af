#include "platform/process.h"

#include <windows.h>

#include <memory>

#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

// One command-line item in double quotes, escaped so that CommandLineToArgvW and the C runtime
// give back exactly `item`: backslashes are doubled only before a quote or the closing quote.
void append_quoted(std::wstring& line, std::wstring_view item) {
  if (!line.empty()) line.push_back(L' ');
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : item) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

// "NAME=value\0" for each entry, in the given order, and a final "\0".
std::optional<std::wstring> environment_block(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    auto wide = to_wide(entry);
    if (!wide || wide->empty()) return std::nullopt;
    block.append(*wide);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct handle_closer {
  void operator()(void* handle) const { ::CloseHandle(handle); }
};
using owned_handle = std::unique_ptr<void, handle_closer>;

// The null device, opened inheritable: these are the only handles the new process gets.
owned_handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE device = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return owned_handle(device == INVALID_HANDLE_VALUE ? nullptr : device);
}

struct attribute_list_deleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};
using attribute_list =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, attribute_list_deleter>;

// An attribute list that limits inheritance to `handles` (which must outlive it), so that an
// inheritable handle opened elsewhere in this process does not leak into the new one.
attribute_list inherit_only(HANDLE* handles, std::size_t count) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (list == nullptr) return nullptr;
  if (::InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
    ::HeapFree(::GetProcessHeap(), 0, list);
    return nullptr;
  }
  attribute_list owned(list);
  if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                  count * sizeof(HANDLE), nullptr, nullptr) == 0) {
    return nullptr;
  }
  return owned;
}

}  // namespace

std::optional<native_process> start_process(const process_command& command) {
  auto program = to_wide(command.program);
  auto directory = to_wide(command.working_directory);
  auto environment = environment_block(command.environment);
  if (!program || program->empty() || !directory || !environment) return std::nullopt;
  // The program is named twice: as the application name, so that it is never searched for, and
  // quoted as the first command-line item, so that a path with blanks is not split into a
  // shorter path and arguments.
  std::wstring line;
  append_quoted(line, *program);
  for (const std::string& argument : command.arguments) {
    auto wide = to_wide(argument);
    if (!wide) return std::nullopt;
    append_quoted(line, *wide);
  }

  owned_handle input = open_null(GENERIC_READ);
  owned_handle output = open_null(GENERIC_WRITE);
  if (!input || !output) return std::nullopt;
  HANDLE inherited[] = {input.get(), output.get()};
  attribute_list attributes = inherit_only(inherited, 2);
  if (!attributes) return std::nullopt;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION started{};
  if (::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                       environment->data(), directory->empty() ? nullptr : directory->c_str(),
                       &startup.StartupInfo, &started) == 0) {
    return std::nullopt;
  }
  ::CloseHandle(started.hThread);
  return reinterpret_cast<native_process>(started.hProcess);
}

long process_id(native_process process) {
  return static_cast<long>(::GetProcessId(reinterpret_cast<HANDLE>(process)));
}

void wait_for_exit(native_process process) {
  HANDLE handle = reinterpret_cast<HANDLE>(process);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
}

}  // namespace kv::platform
