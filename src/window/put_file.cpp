#include "window/put_file.h"

#include "base/cleanups.h"
#include "platform/files.h"

namespace kv::window {

put_result put_file(const std::string& path, std::string_view content, platform::system& os) {
  auto current = platform::read_file(path, os);
  if (current && *current == content) return put_result::kept;

  // The temporary is removed on the way out, whatever became of it.
  base::cleanups cleanups;
  platform::placement_steps steps{
      "install-", platform::file_use::data,
      [&cleanups, &os](const std::string& temporary) {
        cleanups.add([temporary, &os] { platform::remove_file(temporary, os); });
      },
      [content](std::string_view placed) { return placed == content; }};
  return platform::place_file(path, content, steps, os) == platform::placement::placed
             ? put_result::written
             : put_result::failed;
}

}  // namespace kv::window
