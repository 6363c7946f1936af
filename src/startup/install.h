// Installation of the launch service: the install check against the image's digest, and the
// replacement of the installed file through a temporary file in the same directory.
#pragma once

#include <string>
#include <string_view>

#include "base/cleanups.h"
#include "platform/system.h"

namespace kv::startup {

// True when the file at `path` can be read whole and the SHA-256 of its bytes is `digest`
// (lower-case hex). A file that cannot be read to its end is not current.
bool is_current(const std::string& path, std::string_view digest, platform::system& os);

enum class install_result {
  current,       // the file already held the image; nothing was written
  installed,     // replaced, and the check after the rename found it current
  no_temporary,  // the temporary file could not be created (start-up ends without a message)
  failed,        // write, close, rename or the check after the rename failed
};

// Makes `target` hold `image`, whose SHA-256 is `digest`. The temporary file ("tmp" + digits in
// the directory of `target`) gets a clean-up on `list` that removes it by name. The file
// operations go through `os`.
install_result install(const std::string& target, std::string_view image, std::string_view digest,
                       base::cleanups& list, platform::system& os);

}  // namespace kv::startup
