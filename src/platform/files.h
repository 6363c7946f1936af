// Files and directories named by UTF-8 paths. Every failure is reported as a value; nothing
// throws. The functions that can meet a failure of the system make their calls through `os`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace kv::platform {

struct created_file {
  native_file handle;
  std::string path;
};

// The whole content of the file at `path`; nullopt when it cannot be opened or read to its end.
std::optional<std::string> read_file(const std::string& path, system& os);

// Creates `path` with every missing parent, each owner-only (700). An existing directory counts
// as success.
bool make_directories(const std::string& path, system& os);

// Creates a new file in `directory` named `prefix` followed by random decimal digits, never
// opening an existing one, and returns it open for writing with exactly the permission bits of
// `use`.
std::optional<created_file> create_unique_file(const std::string& directory,
                                               std::string_view prefix, file_use use, system& os);

// Writes all of `data`; false on the first failure.
bool write_all(native_file file, std::string_view data, system& os);

// Closes `file`; false when the system reports a failure (a late write error among others).
bool close_file(native_file file, system& os);

// Renames `from` to `to` in one step, replacing a file that `to` names.
bool rename_replace(const std::string& from, const std::string& to, system& os);

// How place_file went.
enum class placement {
  placed,        // `target` was replaced and passed the check
  no_temporary,  // no temporary file could be created beside `target`
  not_placed,    // the temporary could not be closed, written or renamed over `target`
  not_verified,  // `target` was replaced but could not be read back or failed the check
};

struct placement_steps {
  std::string_view prefix;  // the temporary's name: this prefix and random decimal digits
  file_use use;
  // Called with the temporary's path as soon as it exists, before anything is written, so that
  // the caller registers its removal where it wants it. place_file never removes it itself.
  std::function<void(const std::string& temporary)> created;
  // Given what `target` holds after the rename; true when that is what was meant.
  std::function<bool(std::string_view placed)> check;
};

// Replaces `target` by a file that holds `content`, so that `target` never holds part of it: a new
// temporary in `target`'s directory is written and closed, renamed over `target` in one step, and
// `target` is read back for the check. A failed check leaves the new file in place.
placement place_file(const std::string& target, std::string_view content,
                     const placement_steps& steps, system& os);
// True when something (a file, a directory, anything) exists at `path`, a dangling link included.
bool path_exists(const std::string& path);

// Removes the file `path`; false when it could not be removed (a missing file included).
bool remove_file(const std::string& path, system& os);

// Removes `path` with everything below it; false when something is left.
bool remove_tree(const std::string& path, system& os);

// Creates a new, empty, owner-only directory in `directory`, named `prefix` followed by random
// decimal digits, and returns its path.
std::optional<std::string> create_unique_directory(const std::string& directory,
                                                   std::string_view prefix, system& os);

// `directory` and `name` joined with the platform's separator.
std::string join_path(std::string_view directory, std::string_view name);

// The directory part of `path` (everything before its last separator); "" when it has none.
std::string parent_directory(std::string_view path);

}  // namespace kv::platform
