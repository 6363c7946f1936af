#include "channel.h"

#include <cstdlib>

namespace kv::launch_service {

std::optional<std::filesystem::path> channel_from_environment() {
  const char* value = std::getenv("KV_WINDOW_CHANNEL");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace kv::launch_service
