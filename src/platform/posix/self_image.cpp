#include "platform/self_image.h"

#include <limits.h>
#include <unistd.h>

#include <string>

namespace kv::platform {

std::optional<std::string> running_executable() {
  std::string path(PATH_MAX, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// The kernel keeps the running image by its inode; the name can take a new file at once. No
// sharing mode keeps another program of the same user from writing the new file while it is
// checked, so it is checked again once it has the name, when it can still be swapped back.
replacement replace_running_executable(native_file file, const std::string& staged,
                                       const std::string& executable,
                                       const std::function<bool()>& still_checked, system& os,
                                       const std::function<void()>& middle) {
  return replace_exchanging(file, staged, executable, still_checked, os, middle);
}

}  // namespace kv::platform
