// The channel file through which the launch service tells the launcher its interface URL.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kv::launch_service {

// Makes `content` the whole content of the file at `path` in one step: written to a temporary
// file beside it, which is then renamed over it, so a reader never sees part of it. False on any
// failure; the temporary file does not stay behind.
bool write_in_one_step(const std::filesystem::path& path, std::string_view content);

// The channel file's path, from the environment variable KV_WINDOW_CHANNEL; nullopt when it is
// unset or empty. Windows hands it over as UTF-16, so a path with letters outside the system's
// code page (a Cyrillic user name, say) stays whole (channel_environment_win32.cpp).
std::optional<std::filesystem::path> channel_from_environment();

}  // namespace kv::launch_service
