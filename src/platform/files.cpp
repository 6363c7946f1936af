// The file operations that can meet a failure of the system, built once on `system`'s calls for
// both platform families.
#include "platform/files.h"

#include <array>

#include "platform/unique_name.h"

namespace kv::platform {

std::optional<std::string> read_file(const std::string& path, system& os) {
  opened_file opened = os.open_for_reading(path);
  if (!opened.ok()) return std::nullopt;
  std::string content;
  content.reserve(static_cast<std::size_t>(opened.size));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    transfer got = os.read(opened.file, buffer);
    if (!got.ok()) {
      os.close_file(opened.file);
      return std::nullopt;
    }
    if (got.bytes == 0) break;
    content.append(buffer.data(), got.bytes);
  }
  os.close_file(opened.file);
  return content;
}

bool make_directories(const std::string& path, system& os) {
  return !os.make_directories(path);
}

std::optional<created_file> create_unique_file(const std::string& directory,
                                               std::string_view prefix, file_use use, system& os) {
  native_file file = -1;
  auto path = create_under_unique_name(directory, prefix, [&](const std::string& candidate) {
    opened_file created = os.create_file(candidate, use);
    if (created.ok()) {
      file = created.file;
      return creation::created;
    }
    return created.error == std::errc::file_exists ? creation::name_taken : creation::failed;
  });
  if (!path) return std::nullopt;
  if (os.set_permissions(file, use)) {
    os.close_file(file);
    os.remove_file(*path);
    return std::nullopt;
  }
  return created_file{file, *path};
}

bool write_all(native_file file, std::string_view data, system& os) {
  while (!data.empty()) {
    transfer put = os.write(file, data);
    if (!put.ok() || put.bytes == 0) return false;
    data.remove_prefix(put.bytes);
  }
  return true;
}

bool close_file(native_file file, system& os) {
  return !os.close_file(file);
}

bool rename_replace(const std::string& from, const std::string& to, system& os) {
  return !os.rename_replace(from, to);
}

bool remove_file(const std::string& path, system& os) {
  return !os.remove_file(path);
}

bool remove_tree(const std::string& path, system& os) {
  return !os.remove_tree(path);
}

std::optional<std::string> create_unique_directory(const std::string& directory,
                                                   std::string_view prefix, system& os) {
  return create_under_unique_name(directory, prefix, [&os](const std::string& candidate) {
    std::error_code error = os.create_directory(candidate);
    if (!error) return creation::created;
    return error == std::errc::file_exists ? creation::name_taken : creation::failed;
  });
}

placement place_file(const std::string& target, std::string_view content,
                     const placement_steps& steps, system& os) {
  auto temporary = create_unique_file(parent_directory(target), steps.prefix, steps.use, os);
  if (!temporary) return placement::no_temporary;
  steps.created(temporary->path);

  bool written = write_all(temporary->handle, content, os);
  // Closed whatever the write did: a late write error may show only here.
  bool closed = close_file(temporary->handle, os);
  if (!closed || !written || !rename_replace(temporary->path, target, os)) {
    return placement::not_placed;
  }
  auto placed = read_file(target, os);
  return placed && steps.check(*placed) ? placement::placed : placement::not_verified;
}

}  // namespace kv::platform
