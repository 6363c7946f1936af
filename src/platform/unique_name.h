// Creation of a file or directory under a fresh name: `prefix` followed by random decimal digits,
// tried again with new digits only while the name is taken. Portable; the caller does the
// creating through the system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

enum class creation { created, name_taken, failed };

// Calls `try_create` with paths in `directory` until it answers created (that path is returned)
// or failed, or a hundred names were taken (both nullopt).
std::optional<std::string> create_under_unique_name(
    const std::string& directory, std::string_view prefix,
    const std::function<creation(const std::string& path)>& try_create);

}  // namespace kv::platform
