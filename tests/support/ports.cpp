#include "support/ports.h"

#include <optional>
#include <thread>

#include "platform/socket.h"

namespace kv::test {

bool wait_until_port_free(std::uint16_t port, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::optional<platform::native_socket> probe = platform::listen_loopback(port)) {
      platform::close_socket(*probe);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace kv::test
