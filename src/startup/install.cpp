#include "startup/install.h"

#include "platform/files.h"
#include "platform/sha256.h"

namespace kv::startup {

bool is_current(const std::string& path, std::string_view digest) {
  auto content = platform::read_file(path);
  return content && platform::sha256_hex(*content) == digest;
}

install_result install(const std::string& target, std::string_view image, std::string_view digest,
                       base::cleanups& list) {
  if (is_current(target, digest)) return install_result::current;

  // The launch service is a program: on POSIX it needs its execute bit.
  auto temporary = platform::create_unique_file(platform::parent_directory(target), "tmp",
                                                platform::file_use::program);
  if (!temporary) return install_result::no_temporary;
  list.add([path = temporary->path] { platform::remove_file(path); });

  bool written = platform::write_all(temporary->handle, image);
  bool closed = platform::close_file(temporary->handle);
  if (!closed || !written || !platform::rename_replace(temporary->path, target) ||
      !is_current(target, digest)) {
    return install_result::failed;
  }
  return install_result::installed;
}

}  // namespace kv::startup
