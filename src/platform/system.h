// The operating system's calls that can fail in a way a player meets (a full disk, a file held by
// another program, a refused socket, no thread to be had), one virtual function each. A module
// that must decide what happens on such a failure is given a `system&`: the program gives
// real_system(), tests give a double that fails a chosen call (tests/support/faulty_system.h).
// Every failure comes back as a value; nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kv::platform {

class readiness_set;

using native_file = std::intptr_t;
using native_socket = std::intptr_t;

// What a new file will hold. POSIX gives a program the owner's execute bit (700) and data only
// read and write (600); Windows has no execute bit and treats both alike.
enum class file_use { data, program };

// The outcome of one read, write, send or receive: the bytes moved, or the error. A read of 0
// bytes without an error is the end of the file.
struct transfer {
  std::size_t bytes = 0;
  std::error_code error;
  bool ok() const { return !error; }
};

// A file opened or created, or the error. A name already taken is std::errc::file_exists.
struct opened_file {
  native_file file = -1;
  std::uint64_t size = 0;  // of a file opened for reading, when it was opened
  std::error_code error;
  bool ok() const { return !error; }
};

struct opened_socket {
  native_socket socket = -1;
  std::error_code error;
  bool ok() const { return !error; }
};

// Any of the above failed with `error`: `return failure{error};`.
struct failure {
  std::error_code error;
  operator transfer() const { return {0, error}; }
  operator opened_file() const { return {-1, 0, error}; }
  operator opened_socket() const { return {-1, error}; }
};

// The calls that can fail, by name, for tests that choose which one fails: the one list that
// the enumeration and the names a test may write are made from.
#define KV_SYSTEM_OPERATIONS(X) \
  X(open_for_reading)           \
  X(read)                       \
  X(read_at)                    \
  X(create_file)                \
  X(set_permissions)            \
  X(copy_permissions)           \
  X(write)                      \
  X(flush)                      \
  X(close_file)                 \
  X(rename_replace)             \
  X(rename_open)                \
  X(exchange)                   \
  X(same_file)                  \
  X(list_directory)             \
  X(remove_file)                \
  X(make_directories)           \
  X(create_directory)           \
  X(remove_tree)                \
  X(open_udp)                   \
  X(send)                       \
  X(receive)                    \
  X(accept)                     \
  X(open_readiness_set)         \
  X(start_thread)

enum class operation {
#define KV_OPERATION_ENUMERATOR(name) name,
  KV_SYSTEM_OPERATIONS(KV_OPERATION_ENUMERATOR)
#undef KV_OPERATION_ENUMERATOR
};

class system {
 public:
  virtual ~system() = default;

  // Opens the regular file `path` for reading; anything else is refused.
  virtual opened_file open_for_reading(const std::string& path) = 0;
  // Reads at most `buffer.size()` bytes.
  virtual transfer read(native_file file, std::span<char> buffer) = 0;
  // Reads at most `buffer.size()` bytes from `offset` on, whatever the file's position.
  virtual transfer read_at(native_file file, std::uint64_t offset, std::span<char> buffer) = 0;
  // Creates the new file `path` for writing and reading, never opening an existing one. No other
  // program can open it while it is open here (Windows; POSIX has no such sharing mode).
  virtual opened_file create_file(const std::string& path, file_use use) = 0;
  // Gives a created file exactly the permission bits of `use`, whatever the umask took away.
  // Nothing to do where the system has no such bits.
  virtual std::error_code set_permissions(native_file file, file_use use) = 0;
  // Gives `file` the read, write and execute bits of the file at `model`. Nothing to do where the
  // system has no such bits.
  virtual std::error_code copy_permissions(native_file file, const std::string& model) = 0;
  // Writes at most `data.size()` bytes.
  virtual transfer write(native_file file, std::string_view data) = 0;
  // Waits until what was written to `file` is on the disk; a late write error shows here or at
  // the close.
  virtual std::error_code flush(native_file file) = 0;
  // A late write error may show only here.
  virtual std::error_code close_file(native_file file) = 0;
  // Renames `from` to `to` in one step, replacing a file that `to` names.
  virtual std::error_code rename_replace(const std::string& from, const std::string& to) = 0;
  // The same for the file open as `file` and named `from`: on Windows by its handle, so that it is
  // this file that takes the name whatever `from` names by then; elsewhere by `from`.
  virtual std::error_code rename_open(native_file file, const std::string& from,
                                      const std::string& to) = 0;
  // Swaps the files that `first` and `second` name, in one step;
  // std::errc::operation_not_supported where the system or the file system cannot.
  virtual std::error_code exchange(const std::string& first, const std::string& second) = 0;
  // True when `path` names the very file open as `file`.
  virtual bool same_file(native_file file, const std::string& path) = 0;
  // The names in the directory `path`, without "." and "..".
  virtual std::error_code list_directory(const std::string& path,
                                         std::vector<std::string>& names) = 0;
  virtual std::error_code remove_file(const std::string& path) = 0;
  // Creates `path` with every missing parent, each owner-only (700); an existing directory counts.
  virtual std::error_code make_directories(const std::string& path) = 0;
  // Creates the new, empty, owner-only directory `path`; an existing one is
  // std::errc::file_exists.
  virtual std::error_code create_directory(const std::string& path) = 0;
  // Removes `path` with everything below it.
  virtual std::error_code remove_tree(const std::string& path) = 0;

  // A UDP socket over IPv4 connected to `address` (dotted IPv4) and `port`; the system picks the
  // local address and port.
  virtual opened_socket open_udp(const std::string& address, std::uint16_t port) = 0;
  // Sends `data` as one datagram, waiting no later than `deadline`.
  virtual transfer send(native_socket socket, std::string_view data,
                        std::chrono::steady_clock::time_point deadline) = 0;
  // Receives one datagram into `buffer`; std::errc::timed_out when `deadline` passes first.
  virtual transfer receive(native_socket socket, std::span<char> buffer,
                           std::chrono::steady_clock::time_point deadline) = 0;
  virtual void close_udp(native_socket socket) = 0;

  // Takes a connection from the listening socket `listening` (not inherited by child
  // processes); the same on every system: accept_connection (platform/socket.h).
  virtual opened_socket accept(native_socket listening);

  // A set that tells which of many sockets have input (platform/readiness.h), or null where the
  // system has none or cannot make one now. The same on every system: readiness_set::open.
  virtual std::unique_ptr<readiness_set> open_readiness_set();

  // Runs `task` on a new thread; nullopt when no thread can be had. The same on every system:
  // std::thread, whose failure to start is std::system_error.
  virtual std::optional<std::thread> start_thread(std::function<void()> task);

  // The monotonic clock that whatever is given this system measures its intervals by (a cache's
  // life, a report's throttle); std::chrono::steady_clock on every system. The deadlines handed
  // to send and receive stay on std::chrono::steady_clock itself.
  virtual std::chrono::steady_clock::time_point steady_now();
};

// The operating system itself, for the whole process.
system& real_system();

// Runs `task` on a thread of `os` that is left to run on its own; false when no thread can be had.
bool start_detached(system& os, std::function<void()> task);

}  // namespace kv::platform
