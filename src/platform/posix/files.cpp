#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/unique_name.h"

namespace kv::platform {
namespace {

mode_t permission_bits(file_use use) {
  return use == file_use::program ? 0700 : 0600;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  // O_NONBLOCK only matters for a FIFO, whose open would otherwise wait for a writer; anything but
  // a regular file is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool make_directories(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) break;
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<created_file> create_unique_file(const std::string& directory,
                                               std::string_view prefix, file_use use) {
  int fd = -1;
  auto path = create_under_unique_name(directory, prefix, [&](const std::string& candidate) {
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permission_bits(use));
    if (fd >= 0) return creation::created;
    return errno == EEXIST ? creation::name_taken : creation::failed;
  });
  if (!path) return std::nullopt;
  // The umask may have taken bits away; the file gets exactly the bits asked for.
  if (::fchmod(fd, permission_bits(use)) != 0) {
    ::close(fd);
    ::unlink(path->c_str());
    return std::nullopt;
  }
  return created_file{fd, *path};
}

bool write_all(native_file file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool close_file(native_file file) {
  return ::close(static_cast<int>(file)) == 0;
}

bool rename_replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool path_exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

bool remove_tree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return !error;
}

std::optional<std::string> create_unique_directory(const std::string& directory,
                                                   std::string_view prefix) {
  return create_under_unique_name(directory, prefix, [](const std::string& candidate) {
    if (::mkdir(candidate.c_str(), 0700) == 0) return creation::created;
    return errno == EEXIST ? creation::name_taken : creation::failed;
  });
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string parent_directory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kv::platform
