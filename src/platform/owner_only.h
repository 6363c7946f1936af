// Files that only the user the process runs as may open.
#pragma once

#include <string>

namespace kv::platform {

// Creates the file at `path` (UTF-8) when it is missing, owner-only from the moment it exists,
// and makes an existing one owner-only. On POSIX that is mode 0600. On Windows it is a protected
// DACL with a single entry, full access for the process's user: nothing is inherited from the
// folder, so other accounts (and the Users group) cannot read it whatever the folder allows.
// False when it cannot be done.
bool make_owner_only_file(const std::string& path);

}  // namespace kv::platform
