// The page server's HTTP/1.1 transport. Two event loops (a thread each, the connections shared
// out between them) hold every connection while it waits: for a request's head, for the next
// request of a kept-alive connection, and while it drains before closing. A request whose head is
// whole is served by its loop's thread at once; the handler reads the body and writes the answer
// there, synchronously. A watch gives a loop whose thread has been in one handler for about a
// millisecond to another thread, and the first one finishes that request as a worker. Threads
// are started on demand and reused, and there is no cap on busy handlers: a handler may block (on
// a world's lock, or for 14 s on the cabinet site) without holding up any other connection for
// more than that moment, and idle connections cost no thread at all.
//
// The server never leaves TIME_WAIT on its port: it lets the client close first where it will
// (after an answer that ends the connection it waits for the client's close), and closes
// abortively where a connection times out, is evicted, or is still open when the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "http/http.h"
#include "platform/socket.h"

namespace kv::http {

// Starts `body` on a new thread of its own; false when no thread could be started.
using thread_starter = std::function<bool(std::function<void()> body)>;

struct server_options {
  // A request's line and headers must arrive whole within this time, counted from the first
  // byte of the request (from the accept for a connection's first request).
  std::chrono::milliseconds header_read_timeout{4000};
  // The longest a kept-alive connection waits for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{30000};
  // Larger request heads are answered 431 and the connection is closed.
  std::size_t header_limit = 1 << 20;
  // The most connections held at once; 0 takes a number well under the process's descriptor
  // limit. At the cap, the connection that has waited longest for a request is closed to admit
  // a new one; while none waits, new connections wait in the listening socket's queue for a
  // moment, and one taken after that is held over the cap until another connection waits.
  std::size_t max_connections = 0;
  // How worker threads are started; empty starts a detached std::thread.
  thread_starter start_thread;
};

class server_stop;

// Serves `listening` until the socket is closed, handing every request to `handle`. Blocks the
// calling thread, which accepts; start-up runs it in a background thread. No failure to accept,
// to set a connection up or to start a thread ends it: it backs off briefly and goes on. Takes
// no ownership of the socket. Connections are still served after `serve` has returned, until
// they end on their own or `stop` (when given) ends them.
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
