// The channel file through which the launch service tells the launcher its interface URL.
#pragma once

#include <filesystem>
#include <string_view>

namespace kv::launch_service {

// Makes `content` the whole content of the file at `path` in one step: written to a temporary
// file beside it, which is then renamed over it, so a reader never sees part of it. False on any
// failure; the temporary file does not stay behind.
bool write_in_one_step(const std::filesystem::path& path, std::string_view content);

}  // namespace kv::launch_service
