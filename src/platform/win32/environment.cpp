#include "platform/environment.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

// "C:\..." or "\\server\share\...". A relative value would make the launcher install into
// whatever its working directory happens to be, so it counts as missing.
bool is_absolute(const std::string& path) {
  bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  bool share = path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
  return drive || share;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
    if (length == 0) {
      // 0 is both "not set" and "set to the empty text"; only the error code tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);  // too small: length is the size needed, terminator included
  }
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entries.push_back(to_utf8(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> user_cache_directory() {
  auto cache = environment_variable("LocalAppData");
  if (!cache || cache->empty() || !is_absolute(*cache)) return std::nullopt;
  return cache;
}

}  // namespace kv::platform
