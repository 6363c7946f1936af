// place_file is built from the platform's own file primitives, so one portable body serves both
// platform families.
#include "platform/files.h"

namespace kv::platform {

placement place_file(const std::string& target, std::string_view content,
                     const placement_steps& steps) {
  auto temporary = create_unique_file(parent_directory(target), steps.prefix, steps.use);
  if (!temporary) return placement::no_temporary;
  steps.created(temporary->path);

  bool written = write_all(temporary->handle, content);
  // Closed whatever the write did: a late write error may show only here.
  bool closed = close_file(temporary->handle);
  if (!closed || !written || !rename_replace(temporary->path, target)) {
    return placement::not_placed;
  }
  auto placed = read_file(target);
  return placed && steps.check(*placed) ? placement::placed : placement::not_verified;
}

}  // namespace kv::platform
