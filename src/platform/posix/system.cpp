#include "platform/native_system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/system.h"

namespace kv::platform {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

mode_t permission_bits(file_use use) {
  return use == file_use::program ? 0700 : 0600;
}

// Waits until `socket` is ready for `events` or `deadline` has passed.
std::error_code wait_for(int socket, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    pollfd entry{socket, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return last_error();
  }
}

class posix_system final : public system {
 public:
  opened_file open_for_reading(const std::string& path) override {
    // O_NONBLOCK only matters for a FIFO, whose open would otherwise wait for a writer; anything
    // but a regular file is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failure{last_error()};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return failure{std::make_error_code(std::errc::invalid_argument)};
    }
    return {fd, static_cast<std::uint64_t>(status.st_size), {}};
  }

  transfer read(native_file file, std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(static_cast<int>(file), buffer.data(), buffer.size());
      if (n >= 0) return transfer{static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return failure{last_error()};
    }
  }

  transfer read_at(native_file file, std::uint64_t offset, std::span<char> buffer) override {
    for (;;) {
      ssize_t n =
          ::pread(static_cast<int>(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n >= 0) return transfer{static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return failure{last_error()};
    }
  }

  opened_file create_file(const std::string& path, file_use use) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permission_bits(use));
    if (fd < 0) return failure{last_error()};
    return {fd, 0, {}};
  }

  std::error_code set_permissions(native_file file, file_use use) override {
    if (::fchmod(static_cast<int>(file), permission_bits(use)) != 0) return last_error();
    return {};
  }

  // Set-user and set-group bits are not copied: a file of ours never carries them.
  std::error_code copy_permissions(native_file file, const std::string& model) override {
    struct stat status {};
    if (::stat(model.c_str(), &status) != 0) return last_error();
    if (::fchmod(static_cast<int>(file), status.st_mode & 0777) != 0) return last_error();
    return {};
  }

  transfer write(native_file file, std::string_view data) override {
    for (;;) {
      ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
      if (n >= 0) return transfer{static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return failure{last_error()};
    }
  }

  std::error_code flush(native_file file) override {
    if (::fsync(static_cast<int>(file)) != 0) return last_error();
    return {};
  }

  std::error_code close_file(native_file file) override {
    if (::close(static_cast<int>(file)) != 0) return last_error();
    return {};
  }

  std::error_code rename_replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code rename_open(native_file, const std::string& from,
                              const std::string& to) override {
    return rename_replace(from, to);
  }

  std::error_code exchange(const std::string& first, const std::string& second) override {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
      return {};
    }
    // vfat, exFAT and some network and FUSE file systems have no exchange.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return std::make_error_code(std::errc::operation_not_supported);
    }
    return last_error();
  }

  bool same_file(native_file file, const std::string& path) override {
    struct stat open {
    }, named{};
    return ::fstat(static_cast<int>(file), &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
  }

  std::error_code list_directory(const std::string& path,
                                 std::vector<std::string>& names) override {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return last_error();
    names.clear();
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    std::error_code error = errno != 0 ? last_error() : std::error_code();
    ::closedir(directory);
    return error;
  }

  std::error_code remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code make_directories(const std::string& path) override {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      std::string prefix = path.substr(0, end);
      if (prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return last_error();
      }
      if (end == std::string::npos) break;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return last_error();
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }

  std::error_code create_directory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0700) != 0) return last_error();
    return {};
  }

  std::error_code remove_tree(const std::string& path) override {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return error;
  }

  opened_socket open_udp(const std::string& address, std::uint16_t port) override {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
      return failure{std::make_error_code(std::errc::invalid_argument)};
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure{last_error()};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      std::error_code error = last_error();
      ::close(fd);
      return failure{error};
    }
    return {fd, {}};
  }

  transfer send(native_socket socket, std::string_view data,
                std::chrono::steady_clock::time_point deadline) override {
    int fd = static_cast<int>(socket);
    for (;;) {
      if (std::error_code error = wait_for(fd, POLLOUT, deadline)) return failure{error};
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return transfer{static_cast<std::size_t>(n), {}};
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failure{last_error()};
    }
  }

  transfer receive(native_socket socket, std::span<char> buffer,
                   std::chrono::steady_clock::time_point deadline) override {
    int fd = static_cast<int>(socket);
    for (;;) {
      if (std::error_code error = wait_for(fd, POLLIN, deadline)) return failure{error};
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return transfer{static_cast<std::size_t>(n), {}};
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failure{last_error()};
    }
  }

  void close_udp(native_socket socket) override { ::close(static_cast<int>(socket)); }
};

}  // namespace

system* make_native_system() {
  return new posix_system;
}

}  // namespace kv::platform
