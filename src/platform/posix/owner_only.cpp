#include "platform/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::platform {

bool make_owner_only_file(const std::string& path) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  // An existing file keeps its mode through open(2).
  bool done = ::fchmod(descriptor, 0600) == 0;
  return ::close(descriptor) == 0 && done;
}

}  // namespace kv::platform
