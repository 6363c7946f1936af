#include "support/test_server.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/socket.h"

namespace kv::test {

test_server::test_server(http::handler handler, http::server_options options)
    : test_server(platform::real_system(), std::move(handler), std::move(options)) {}

test_server::test_server(platform::system& os, http::handler handler,
                         http::server_options options) {
  auto socket = platform::listen_loopback(0);
  if (!socket) throw std::runtime_error("no loopback listening socket");
  socket_ = *socket;
  port_ = platform::local_port(socket_);
  thread_ = std::thread([this, &os, handler = std::move(handler), options] {
    http::serve(os, socket_, handler, options, &stop_);
  });
}

test_server::~test_server() {
  platform::close_socket(socket_);
  thread_.join();
  stop_.stop();
}

bool test_server::await_connections(std::size_t open, std::size_t waiting,
                                    std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stop_.open_connections() == open && stop_.waiting_connections() == waiting) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kv::test
