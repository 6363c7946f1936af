#include "platform/self_image.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace kv::platform {

std::optional<std::string> running_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    // A path that did not fit is cut to the buffer's size (and the error is set); try larger.
    if (length < path.size()) {
      path.resize(length);
      return to_utf8(path);
    }
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

// The loader maps the running image with sharing that allows a rename but not a deletion or an
// overwrite, so the old image moves aside and is removed at the next start.
bool replace_running_executable(const std::string& staged, const std::string& executable,
                                system& os) {
  return replace_moving_aside(staged, executable, os);
}

}  // namespace kv::platform
