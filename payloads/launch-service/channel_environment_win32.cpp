#include "channel.h"

#include <cstdlib>

namespace kv::launch_service {

std::optional<std::filesystem::path> channel_from_environment() {
  // _wgetenv, not getenv: the narrow copy of the environment is in the system's code page, which
  // loses every letter it lacks.
  const wchar_t* value = _wgetenv(L"KV_WINDOW_CHANNEL");
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace kv::launch_service
