// The real page server transport on an ephemeral loopback port, serving `handler` in a
// background thread until the object is destroyed. The destructor also ends every open connection
// and waits for handler calls still running, so a handler may use anything that outlives the
// server object (declare the server after what its handler refers to).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "http/http_server.h"
#include "platform/system.h"

namespace kv::test {

class test_server {
 public:
  // Serves on the real system, or on `os`, which must outlive the server.
  explicit test_server(http::handler handler, http::server_options options = {});
  test_server(platform::system& os, http::handler handler, http::server_options options = {});
  ~test_server();
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits until the server holds `open` connections, `waiting` of them waiting for a request
  // (http::server_stop's counts); false if it does not within `timeout`.
  bool await_connections(std::size_t open, std::size_t waiting,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The most answer bytes its loops have held at once (http::server_stop's figure).
  std::size_t answer_bytes_peak() const { return stop_.answer_bytes_peak(); }

 private:
  platform::native_socket socket_ = -1;
  std::uint16_t port_ = 0;
  http::server_stop stop_;
  std::thread thread_;
};

}  // namespace kv::test
