// The process environment and the user's cache directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

// The value of the environment variable `name`; nullopt when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// The whole environment of this process as "NAME=value" entries, in the system's order.
std::vector<std::string> environment_entries();

// The user's cache directory: LocalAppData on Windows; on Linux XDG_CACHE_HOME, else
// $HOME/.cache. nullopt when it is missing (unset or empty).
std::optional<std::string> user_cache_directory();

}  // namespace kv::platform
