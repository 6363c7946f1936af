#include "support/faulty_system.h"

#include <cerrno>
#include <sstream>
#include <utility>

#include "platform/readiness.h"

namespace kv::test {

using platform::operation;

void faulty_system::fail(operation op, int nth, std::error_code error, int times) {
  mutex_lock hold(mu_);
  plans_[op].push_back({nth, nth + times - 1, error, std::nullopt});
}

void faulty_system::shorten(operation op, int nth, std::size_t bytes) {
  mutex_lock hold(mu_);
  plans_[op].push_back({nth, nth, {}, bytes});
}

void faulty_system::interfere(operation op, int nth,
                              std::function<void(const std::string&)> action) {
  mutex_lock hold(mu_);
  interferences_[op].push_back({nth, std::move(action)});
}

void faulty_system::heal(operation op) {
  mutex_lock hold(mu_);
  plans_.erase(op);
}

int faulty_system::calls(operation op) const {
  mutex_lock hold(mu_);
  auto found = calls_.find(op);
  return found != calls_.end() ? found->second : 0;
}

std::vector<std::string> faulty_system::paths(operation op) const {
  mutex_lock hold(mu_);
  auto found = paths_.find(op);
  return found != paths_.end() ? found->second : std::vector<std::string>{};
}

faulty_system::fault faulty_system::take(operation op, const std::string& path) {
  std::function<void(const std::string&)> action;
  fault planned;
  {
    mutex_lock hold(mu_);
    int call = ++calls_[op];
    if (!path.empty()) paths_[op].push_back(path);
    for (const interference& planned_action : interferences_[op]) {
      if (planned_action.nth == call) action = planned_action.action;
    }
    for (const plan& planned_fault : plans_[op]) {
      if (call >= planned_fault.first && call <= planned_fault.last) {
        planned = {planned_fault.error, planned_fault.cut};
        break;
      }
    }
  }
  // Outside the lock: the action may make calls of its own through this system.
  if (action) action(path);
  return planned;
}

platform::opened_file faulty_system::open_for_reading(const std::string& path) {
  fault planned = take(operation::open_for_reading, path);
  if (planned.error) return platform::failure{planned.error};
  return real_.open_for_reading(path);
}

platform::transfer faulty_system::read(platform::native_file file, std::span<char> buffer) {
  fault planned = take(operation::read);
  if (planned.error) return platform::failure{planned.error};
  if (planned.cut && *planned.cut < buffer.size()) buffer = buffer.first(*planned.cut);
  return real_.read(file, buffer);
}

platform::transfer faulty_system::read_at(platform::native_file file, std::uint64_t offset,
                                          std::span<char> buffer) {
  fault planned = take(operation::read_at);
  if (planned.error) return platform::failure{planned.error};
  if (planned.cut && *planned.cut < buffer.size()) buffer = buffer.first(*planned.cut);
  return real_.read_at(file, offset, buffer);
}

platform::opened_file faulty_system::create_file(const std::string& path, platform::file_use use) {
  fault planned = take(operation::create_file, path);
  if (planned.error) return platform::failure{planned.error};
  return real_.create_file(path, use);
}

std::error_code faulty_system::set_permissions(platform::native_file file, platform::file_use use) {
  fault planned = take(operation::set_permissions);
  if (planned.error) return planned.error;
  return real_.set_permissions(file, use);
}

std::error_code faulty_system::copy_permissions(platform::native_file file,
                                                const std::string& model) {
  fault planned = take(operation::copy_permissions, model);
  if (planned.error) return planned.error;
  return real_.copy_permissions(file, model);
}

platform::transfer faulty_system::write(platform::native_file file, std::string_view data) {
  fault planned = take(operation::write);
  if (planned.error) return platform::failure{planned.error};
  if (planned.cut && *planned.cut < data.size()) data = data.substr(0, *planned.cut);
  return real_.write(file, data);
}

std::error_code faulty_system::flush(platform::native_file file) {
  fault planned = take(operation::flush);
  if (planned.error) return planned.error;
  return real_.flush(file);
}

std::error_code faulty_system::close_file(platform::native_file file) {
  fault planned = take(operation::close_file);
  // A failed close still releases the file, as the system's does.
  std::error_code closed = real_.close_file(file);
  return planned.error ? planned.error : closed;
}

std::error_code faulty_system::rename_replace(const std::string& from, const std::string& to) {
  fault planned = take(operation::rename_replace, to);
  if (planned.error) return planned.error;
  return real_.rename_replace(from, to);
}

std::error_code faulty_system::rename_open(platform::native_file file, const std::string& from,
                                           const std::string& to) {
  fault planned = take(operation::rename_open, to);
  if (planned.error) return planned.error;
  return real_.rename_open(file, from, to);
}

std::error_code faulty_system::exchange(const std::string& first, const std::string& second) {
  fault planned = take(operation::exchange, second);
  if (planned.error) return planned.error;
  return real_.exchange(first, second);
}

bool faulty_system::same_file(platform::native_file file, const std::string& path) {
  fault planned = take(operation::same_file, path);
  if (planned.error) return false;
  return real_.same_file(file, path);
}

std::error_code faulty_system::list_directory(const std::string& path,
                                              std::vector<std::string>& names) {
  fault planned = take(operation::list_directory, path);
  if (planned.error) return planned.error;
  return real_.list_directory(path, names);
}

std::error_code faulty_system::remove_file(const std::string& path) {
  fault planned = take(operation::remove_file, path);
  if (planned.error) return planned.error;
  return real_.remove_file(path);
}

std::error_code faulty_system::make_directories(const std::string& path) {
  fault planned = take(operation::make_directories, path);
  if (planned.error) return planned.error;
  return real_.make_directories(path);
}

std::error_code faulty_system::create_directory(const std::string& path) {
  fault planned = take(operation::create_directory, path);
  if (planned.error) return planned.error;
  return real_.create_directory(path);
}

std::error_code faulty_system::remove_tree(const std::string& path) {
  fault planned = take(operation::remove_tree, path);
  if (planned.error) return planned.error;
  return real_.remove_tree(path);
}

platform::opened_socket faulty_system::open_udp(const std::string& address, std::uint16_t port) {
  fault planned = take(operation::open_udp);
  if (planned.error) return platform::failure{planned.error};
  return real_.open_udp(address, port);
}

platform::transfer faulty_system::send(platform::native_socket socket, std::string_view data,
                                       std::chrono::steady_clock::time_point deadline) {
  fault planned = take(operation::send);
  if (planned.error) return platform::failure{planned.error};
  if (planned.cut && *planned.cut < data.size()) data = data.substr(0, *planned.cut);
  return real_.send(socket, data, deadline);
}

platform::transfer faulty_system::receive(platform::native_socket socket, std::span<char> buffer,
                                          std::chrono::steady_clock::time_point deadline) {
  fault planned = take(operation::receive);
  if (planned.error) return platform::failure{planned.error};
  if (planned.cut && *planned.cut < buffer.size()) buffer = buffer.first(*planned.cut);
  return real_.receive(socket, buffer, deadline);
}

void faulty_system::close_udp(platform::native_socket socket) {
  real_.close_udp(socket);
}

platform::opened_socket faulty_system::accept(platform::native_socket listening) {
  fault planned = take(operation::accept);
  if (planned.error) return platform::failure{planned.error};
  return real_.accept(listening);
}

std::unique_ptr<platform::readiness_set> faulty_system::open_readiness_set() {
  fault planned = take(operation::open_readiness_set);
  if (planned.error) return nullptr;
  return real_.open_readiness_set();
}

std::optional<std::thread> faulty_system::start_thread(std::function<void()> task) {
  fault planned = take(operation::start_thread);
  if (planned.error) return std::nullopt;
  return real_.start_thread(std::move(task));
}

void faulty_system::move_clock(std::chrono::steady_clock::duration by) {
  mutex_lock hold(mu_);
  ahead_ += by;
}

std::vector<std::chrono::steady_clock::time_point> faulty_system::clock_readings() const {
  mutex_lock hold(mu_);
  return readings_;
}

std::chrono::steady_clock::time_point faulty_system::steady_now() {
  mutex_lock hold(mu_);
  readings_.push_back(real_.steady_now() + ahead_);
  return readings_.back();
}

bool plan_fault(faulty_system& os, const std::string& text) {
  static const std::map<std::string, operation> operations = {
#define KV_OPERATION_NAME(name) {#name, operation::name},
      KV_SYSTEM_OPERATIONS(KV_OPERATION_NAME)
#undef KV_OPERATION_NAME
  };
  static const std::map<std::string, int> errors = {
      {"EACCES", EACCES}, {"EEXIST", EEXIST}, {"EIO", EIO},       {"EMFILE", EMFILE},
      {"ENFILE", ENFILE}, {"ENOSPC", ENOSPC}, {"EAGAIN", EAGAIN},
  };
  std::istringstream in(text);
  std::string name, error;
  int nth = 0;
  int times = 1;
  if (!(in >> name >> nth >> error) || nth < 1) return false;
  if (!(in >> times)) times = 1;
  auto op = operations.find(name);
  auto code = errors.find(error);
  if (op == operations.end() || code == errors.end() || times < 1) return false;
  os.fail(op->second, nth, std::error_code(code->second, std::generic_category()), times);
  return true;
}

}  // namespace kv::test
