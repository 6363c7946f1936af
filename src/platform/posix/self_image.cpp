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

// The kernel keeps the running image by its inode; the name can take a new file at once.
bool replace_running_executable(const std::string& staged, const std::string& executable,
                                system& os) {
  return !os.rename_replace(staged, executable);
}

}  // namespace kv::platform
