// Files and directories named by UTF-8 paths. Every failure is reported as a value; nothing
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

using native_file = std::intptr_t;

// What a new file will hold. POSIX gives a program the owner's execute bit (700) and data only
// read and write (600); Windows has no execute bit and treats both alike.
enum class file_use { data, program };

struct created_file {
  native_file handle;
  std::string path;
};

// The whole content of the file at `path`; nullopt when it cannot be opened or read to its end.
std::optional<std::string> read_file(const std::string& path);

// Creates `path` with every missing parent, each owner-only (700). An existing directory counts
// as success.
bool make_directories(const std::string& path);

// Creates a new file in `directory` named `prefix` followed by random decimal digits, never
// opening an existing one, and returns it open for writing.
std::optional<created_file> create_unique_file(const std::string& directory,
                                               std::string_view prefix, file_use use);

// Writes all of `data`; false on the first failure.
bool write_all(native_file file, std::string_view data);

// Closes `file`; false when the system reports a failure (a late write error among others).
bool close_file(native_file file);

// Renames `from` to `to` in one step, replacing a file that `to` names.
bool rename_replace(const std::string& from, const std::string& to);

// True when something (a file, a directory, anything) exists at `path`, a dangling link included.
bool path_exists(const std::string& path);

// Removes the file `path`; false when it could not be removed (a missing file included).
bool remove_file(const std::string& path);

// Removes `path` with everything below it; false when something is left.
bool remove_tree(const std::string& path);

// Creates a new, empty, owner-only directory in `directory`, named `prefix` followed by random
// decimal digits, and returns its path.
std::optional<std::string> create_unique_directory(const std::string& directory,
                                                   std::string_view prefix);

// `directory` and `name` joined with the platform's separator.
std::string join_path(std::string_view directory, std::string_view name);

// The directory part of `path` (everything before its last separator); "" when it has none.
std::string parent_directory(std::string_view path);

}  // namespace kv::platform
