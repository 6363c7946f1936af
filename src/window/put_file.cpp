#include "window/put_file.h"

#include "base/cleanups.h"
#include "platform/files.h"

namespace kv::window {

bool putFile(const std::string& path, std::string_view content) {
  auto current = platform::read_file(path);
  if (current && *current == content) return true;

  auto temporary = platform::create_unique_file(platform::parent_directory(path), "install-",
                                                platform::file_use::data);
  if (!temporary) return false;
  base::cleanups cleanups;
  cleanups.add([name = temporary->path] { platform::remove_file(name); });

  bool written = platform::write_all(temporary->handle, content);
  bool closed = platform::close_file(temporary->handle);
  if (!closed || !written || !platform::rename_replace(temporary->path, path)) return false;

  auto placed = platform::read_file(path);
  return placed && *placed == content;
}

}  // namespace kv::window
