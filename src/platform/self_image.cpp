#include "platform/self_image.h"

namespace kv::platform {

bool replace_moving_aside(const std::string& staged, const std::string& executable, system& os) {
  const std::string aside = previous_image_path(executable);
  if (os.rename_replace(executable, aside)) return false;
  if (!os.rename_replace(staged, executable)) return true;
  // The name was the old image's a moment ago: it takes it back.
  os.rename_replace(aside, executable);
  return false;
}

}  // namespace kv::platform
