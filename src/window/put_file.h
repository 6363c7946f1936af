// putFile: verified placement of a file's bytes. An identical file is left untouched; anything
// else is replaced through an "install-" temporary in the same directory and read back.
#pragma once

#include <string>
#include <string_view>

namespace kv::window {

// True when the file at `path` holds exactly `content` afterwards.
bool putFile(const std::string& path, std::string_view content);

}  // namespace kv::window
