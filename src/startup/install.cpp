#include "startup/install.h"

#include "platform/files.h"
#include "platform/sha256.h"

namespace kv::startup {

bool is_current(const std::string& path, std::string_view digest, platform::system& os) {
  auto content = platform::read_file(path, os);
  return content && platform::sha256_hex(*content) == digest;
}

install_result install(const std::string& target, std::string_view image, std::string_view digest,
                       base::cleanups& list, platform::system& os) {
  if (is_current(target, digest, os)) return install_result::current;

  // The launch service is a program: on POSIX it needs its execute bit. A temporary left by a
  // failure is removed with the run's other clean-ups.
  platform::placement_steps steps{
      "tmp", platform::file_use::program,
      [&list, &os](const std::string& temporary) {
        list.add([temporary, &os] { platform::remove_file(temporary, os); });
      },
      [digest](std::string_view placed) { return platform::sha256_hex(placed) == digest; }};
  switch (platform::place_file(target, image, steps, os)) {
    case platform::placement::placed:
      return install_result::installed;
    case platform::placement::no_temporary:
      return install_result::no_temporary;
    case platform::placement::not_placed:
    case platform::placement::not_verified:
      break;
  }
  return install_result::failed;
}

}  // namespace kv::startup
