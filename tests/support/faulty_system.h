// The operating system with planned faults, for reaching the failure paths of a module that is
// given a platform::system: the Nth call of a chosen operation fails with a chosen error, or a
// read, write, send or receive moves fewer bytes than asked. Every other call is the real
// system's. Calls are counted per operation from the double's creation, the first being 1; any
// thread may make them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/mutex.h"
#include "platform/system.h"

namespace kv::test {

class faulty_system final : public platform::system {
 public:
  // Calls `nth` to `nth + times - 1` of `op` fail with `error`.
  void fail(platform::operation op, int nth, std::error_code error, int times = 1);
  void fail(platform::operation op, int nth, std::errc error, int times = 1) {
    fail(op, nth, std::make_error_code(error), times);
  }
  // Call `nth` of `op` (read, write, send or receive) moves at most `bytes` bytes.
  void shorten(platform::operation op, int nth, std::size_t bytes);
  // Before call `nth` of `op` is made, `action` runs on the calling thread with the call's path
  // ("" for a call that takes none): another program's doing at that moment, say.
  void interfere(platform::operation op, int nth, std::function<void(const std::string&)> action);
  // The calls of `op` from now on are the real system's, whatever was planned.
  void heal(platform::operation op);
  // Moves the clock that steady_now reads on by `by`; it runs on from there with the real one.
  void move_clock(std::chrono::steady_clock::duration by);
  // Every reading of steady_now so far, in order.
  std::vector<std::chrono::steady_clock::time_point> clock_readings() const;
  // How many calls of `op` have been made.
  int calls(platform::operation op) const;
  // The paths given to each call of `op`, in order (for the calls that take one).
  std::vector<std::string> paths(platform::operation op) const;

  platform::opened_file open_for_reading(const std::string& path) override;
  platform::transfer read(platform::native_file file, std::span<char> buffer) override;
  platform::transfer read_at(platform::native_file file, std::uint64_t offset,
                             std::span<char> buffer) override;
  platform::opened_file create_file(const std::string& path, platform::file_use use) override;
  std::error_code set_permissions(platform::native_file file, platform::file_use use) override;
  std::error_code copy_permissions(platform::native_file file, const std::string& model) override;
  platform::transfer write(platform::native_file file, std::string_view data) override;
  std::error_code flush(platform::native_file file) override;
  std::error_code close_file(platform::native_file file) override;
  std::error_code rename_replace(const std::string& from, const std::string& to) override;
  std::error_code rename_open(platform::native_file file, const std::string& from,
                              const std::string& to) override;
  std::error_code exchange(const std::string& first, const std::string& second) override;
  bool same_file(platform::native_file file, const std::string& path) override;
  std::error_code list_directory(const std::string& path, std::vector<std::string>& names) override;
  std::error_code remove_file(const std::string& path) override;
  std::error_code make_directories(const std::string& path) override;
  std::error_code create_directory(const std::string& path) override;
  std::error_code remove_tree(const std::string& path) override;
  platform::opened_socket open_udp(const std::string& address, std::uint16_t port) override;
  platform::transfer send(platform::native_socket socket, std::string_view data,
                          std::chrono::steady_clock::time_point deadline) override;
  platform::transfer receive(platform::native_socket socket, std::span<char> buffer,
                             std::chrono::steady_clock::time_point deadline) override;
  void close_udp(platform::native_socket socket) override;
  platform::opened_socket accept(platform::native_socket listening) override;
  std::unique_ptr<platform::readiness_set> open_readiness_set() override;
  std::optional<std::thread> start_thread(std::function<void()> task) override;
  std::chrono::steady_clock::time_point steady_now() override;

 private:
  struct plan {
    int first = 0;
    int last = 0;
    std::error_code error;           // a failure, or
    std::optional<std::size_t> cut;  // a shortened transfer
  };
  struct fault {
    std::error_code error;
    std::optional<std::size_t> cut;
  };

  struct interference {
    int nth = 0;
    std::function<void(const std::string&)> action;
  };

  // Counts the call, runs what interferes with it and says what becomes of it.
  fault take(platform::operation op, const std::string& path = {});

  platform::system& real_ = platform::real_system();
  mutable mutex mu_;
  std::map<platform::operation, std::vector<plan>> plans_ KV_GUARDED_BY(mu_);
  std::map<platform::operation, int> calls_ KV_GUARDED_BY(mu_);
  std::map<platform::operation, std::vector<std::string>> paths_ KV_GUARDED_BY(mu_);
  std::map<platform::operation, std::vector<interference>> interferences_ KV_GUARDED_BY(mu_);
  std::chrono::steady_clock::duration ahead_ KV_GUARDED_BY(mu_){};
  std::vector<std::chrono::steady_clock::time_point> readings_ KV_GUARDED_BY(mu_);
};

// Parses "<operation> <nth> <errno name> [times]" (for a process that is handed its fault on
// the command line), e.g. "create_file 1 ENOSPC"; false when the text names no such fault.
bool plan_fault(faulty_system& os, const std::string& text);

}  // namespace kv::test
