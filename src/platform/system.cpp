#include "platform/system.h"

#include <system_error>
#include <utility>

#include "platform/native_system.h"
#include "platform/readiness.h"
#include "platform/socket.h"

namespace kv::platform {

std::optional<std::thread> system::start_thread(std::function<void()> task) {
  try {
    return std::thread(std::move(task));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

opened_socket system::accept(native_socket listening) {
  return accept_connection(listening);
}

std::unique_ptr<readiness_set> system::open_readiness_set() {
  return readiness_set::open();
}

std::chrono::steady_clock::time_point system::steady_now() {
  return std::chrono::steady_clock::now();
}

bool start_detached(system& os, std::function<void()> task) {
  std::optional<std::thread> thread = os.start_thread(std::move(task));
  if (!thread) return false;
  thread->detach();
  return true;
}

system& real_system() {
  // Never destroyed: the page server's threads may use it until the process ends.
  static system* const os = make_native_system();
  return *os;
}

}  // namespace kv::platform
