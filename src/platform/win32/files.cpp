#include "platform/files.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace kv::platform {

bool path_exists(const std::string& path) {
  auto wide = to_wide(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  path.append(name);
  return path;
}

std::string parent_directory(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return "";
  // The root keeps its separator: "C:\" and "\", never "C:" (the drive's current directory).
  if (slash == 0 || (slash == 2 && path[1] == ':')) return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

}  // namespace kv::platform
