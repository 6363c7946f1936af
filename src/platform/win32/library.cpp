#include "platform/library.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

bool is_absolute(const std::wstring& path) {
  bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  bool share = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
  return drive || share;
}

}  // namespace

std::optional<library_handle> load_library(const std::string& path) {
  auto wide = to_wide(path);
  if (!wide || !is_absolute(*wide)) return std::nullopt;
  // The library itself by its full path; what it needs from its own directory or System32 only,
  // never from the current directory or PATH. (Systems without these flags, older than Windows 8
  // without its 2011 loader update, cannot run the browser runtime anyway.)
  HMODULE library = ::LoadLibraryExW(
      wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return std::nullopt;
  return library;
}

library_function find_function(library_handle library, const char* name) {
  FARPROC function = ::GetProcAddress(static_cast<HMODULE>(library), name);
  return reinterpret_cast<library_function>(function);
}

}  // namespace kv::platform
