// putFile: verified placement of a file's bytes. An identical file is left untouched; anything
// else is replaced through an "install-" temporary in the same directory and read back.
#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"

namespace kv::window {

// How a placement went: the file already held the content, was written and read back, or does
// not hold the content.
enum class put_result { kept, written, failed };

// Its file operations go through `os`.
put_result put_file(const std::string& path, std::string_view content, platform::system& os);

// True when the file at `path` holds exactly `content` afterwards.
inline bool putFile(const std::string& path, std::string_view content, platform::system& os) {
  return put_file(path, content, os) != put_result::failed;
}

}  // namespace kv::window
