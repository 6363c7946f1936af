// The real page server transport on an ephemeral loopback port, serving `handler` in a
// background thread until the object is destroyed.
#pragma once

#include <cstdint>
#include <thread>

#include "gateway/http_server.h"

namespace kv::test {

class test_server {
 public:
  explicit test_server(http::handler handler, http::server_options options = {});
  ~test_server();
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  platform::native_socket socket_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kv::test
