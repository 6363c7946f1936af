// The page server's HTTP/1.1 transport (Boost.Beast behind this one header). Each connection is
// served on a thread of its own, so a handler may block (on a lock, or on the cabinet site)
// without holding up any other connection.
#pragma once

#include <chrono>
#include <cstddef>

#include "gateway/http.h"
#include "platform/socket.h"

namespace kv::http {

struct server_options {
  // A request's line and headers must arrive whole within this time, counted from the first
  // byte of the request (from the accept for a connection's first request).
  std::chrono::milliseconds header_read_timeout{4000};
  // The longest a kept-alive connection waits for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{30000};
  // Larger request heads are answered 431 and the connection is closed.
  std::size_t header_limit = 1 << 20;
};

// Serves `listening` until the socket is closed or fails, handing every request to `handle`.
// Blocks the calling thread; start-up runs it in a background thread. Takes no ownership of the
// socket.
void serve(platform::native_socket listening, handler handle, server_options options = {});

}  // namespace kv::http
