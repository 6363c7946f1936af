// The page server's HTTP/1.1 transport (Boost.Beast behind this one header). Each connection is
// served on a thread of its own, so a handler may block (on a lock, or on the cabinet site)
// without holding up any other connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/http.h"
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

class server_stop;

// Serves `listening` until the socket is closed or fails, handing every request to `handle`.
// Blocks the calling thread; start-up runs it in a background thread. Takes no ownership of the
// socket. Connections are still served after `serve` has returned, until they end on their own or
// `stop` (when given) ends them.
void serve(platform::native_socket listening, handler handle, server_options options = {},
           server_stop* stop = nullptr);

// Lets the owner of a `serve` call end its connections too and wait for them (the tests' server
// does; the launcher serves for the life of the process and passes none).
class server_stop {
 public:
  server_stop();
  ~server_stop();
  server_stop(const server_stop&) = delete;
  server_stop& operator=(const server_stop&) = delete;

  // Call once the listening socket is closed and `serve` has returned, and never from a handler.
  // Shuts every open connection down, so that a handler reading its request's body gets a failed
  // read and a connection waiting for its next request ends; hands no request to the handler any
  // more; waits for handler calls still running; and returns when every connection has ended and
  // no copy of the handler is left.
  void stop();

  struct state;

 private:
  friend void serve(platform::native_socket, handler, server_options, server_stop*);
  std::shared_ptr<state> state_;
};

}  // namespace kv::http
