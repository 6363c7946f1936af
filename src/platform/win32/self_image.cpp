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
// overwrite, so the old image moves aside and is removed at the next start. The new file is open
// without sharing since its creation, so no other program has written it.
replacement replace_running_executable(native_file file, const std::string& staged,
                                       const std::string& executable,
                                       const std::function<bool()>& still_checked, system& os,
                                       const std::function<void()>& middle) {
  return replace_moving_aside(file, staged, executable, still_checked, os, middle);
}

}  // namespace kv::platform
