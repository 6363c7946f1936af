// The page server's HTTP/1.1 transport. Event loops, a thread each, own the connections (shared
// out between them) from accept to close: they read request heads and bodies, write answers and
// end connections, and serve at once the requests that the server is told never block. Every
// other request is served on a worker thread (at most kMostWorkers, the rest queued in order);
// the answer it writes is kept, and its loop sends it after the handler has returned. No worker
// ever waits for a client, and idle connections cost no thread.
//
// No answer byte is thrown away: a connection is reset only when nothing of its answers is left
// unsent and the client has not closed, or when the client has taken nothing for the idle time
// while bytes wait. After the client's own close the server closes gracefully, so the browser's
// connections leave no TIME_WAIT on the port. After an answer that ends the connection because
// the client asked (HTTP/1.0 without keep-alive, Connection: close) the server's end follows the
// last byte at once; after one that the server or the handler ends, the client is given a moment
// (20 ms from its last byte taken) to close first. Where the server sent its end first, that
// connection's TIME_WAIT is the server's.
//
// Memory: requests not yet served (heads, bodies, what the client sent ahead) hold at most
// request_budget bytes, answers at most answer_budget, shared out equally between the loops. Over
// the request budget the slowest unfinished requests are closed. Before a handler runs, its loop
// sets aside the most its answer may hold (server_options::answer_bound) and counts it with the
// answers queued; when the answer is queued, its real size takes the place of what was set aside.
// A request that does not fit waits for its handler, in the order it came, until answers queued
// before it have gone out; one whose bound alone passes the loop's share runs once nothing else is
// held. So answers hold no more than the budget, bursts after a quiet spell included, as long as
// no route makes more than it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "http/http.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace kv::http {

// The launcher's own limits, which the options below take by default.
inline constexpr std::chrono::milliseconds kHeaderReadTimeout{4000};
inline constexpr std::chrono::milliseconds kIdleTimeout{30000};
inline constexpr std::chrono::milliseconds kDrainTime{1000};
inline constexpr std::size_t kHeaderLimit = std::size_t{1} << 20;
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kRequestBudget = std::size_t{64} << 20;
inline constexpr std::size_t kAnswerBudget = std::size_t{256} << 20;
// What an answer is reckoned to hold where the server is not told (server_options::answer_bound).
inline constexpr std::size_t kDefaultAnswerBound = std::size_t{64} << 10;

// The event loops, and the descriptors the server holds besides its connections: the listening
// socket, and each loop's epoll, eventfd, timerfd and readiness set (Linux).
inline constexpr std::size_t kEventLoops = 2;
inline constexpr std::size_t kOwnDescriptors = 1 + 4 * kEventLoops;

// How `serve` ended, or why it never served.
enum class serve_status {
  serving,          // set up and accepting (reported to `started` only)
  ended,            // the listening socket was closed
  unusable_socket,  // the socket given is not a listening socket
  no_thread,        // no thread could be started for an event loop
};

struct server_options {
  // A request's line and headers must arrive whole within this time, counted from the first
  // byte of the request (from the accept for a connection's first request).
  std::chrono::milliseconds header_read_timeout = kHeaderReadTimeout;
  // The longest a kept-alive connection waits for its next request, counted from the last answer
  // byte the client took; also the longest a client may take nothing while answer bytes wait.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // After the server's end, the longest the client has from its last byte taken to close its
  // side; the server then resets the connection, which loses nothing: the client has taken every
  // byte.
  std::chrono::milliseconds drain_time = kDrainTime;
  // Larger request heads are answered 431 and the connection is closed.
  std::size_t header_limit = kHeaderLimit;
  // A body is read before its handler runs, under the header-read time counted from its last
  // byte; one of this many bytes or more is not read on, and the handler's read refuses it.
  std::size_t body_limit = kBodyLimit;
  // The bytes of requests not yet served, and of answers not yet sent, that the server holds.
  std::size_t request_budget = kRequestBudget;
  std::size_t answer_budget = kAnswerBudget;
  // The most connections held at once, counted from their accept; 0 takes a number well under
  // the process's descriptor limit. The server holds at most this many connections and
  // kOwnDescriptors more. At the cap, when a new connection is there, the slowest connection
  // whose request has not fully arrived is closed to admit it: one silent since its accept or its
  // last answer first, the longest-waiting of them, then the one whose request came slowest;
  // never one whose request is whole, nor one with answer bytes unsent, nor one within 20 ms of
  // its accept, its last answer or its request's first byte. While none may be closed, new
  // connections wait in the listening socket's queue.
  std::size_t max_connections = 0;
  // Whether serving a request may block (on a lock, on the network). Requests it says never
  // block are served on the event loop itself, after their body has arrived. Empty: any may.
  std::function<bool(const request&)> may_block;
  // The most bytes the answer to a request may hold, head included; set aside in the answer
  // budget while its handler runs. Empty: kDefaultAnswerBound for every request.
  std::function<std::size_t(const request&)> answer_bound;
  // Told once whether serving began: `serving`, or the failure `serve` then returns.
  std::function<void(serve_status)> started;
};

class server_stop;

// Serves `listening` until the socket is closed, handing every request to `handle`. Blocks the
// calling thread, which accepts; start-up runs it in a background thread. No failure to accept,
// to set a connection up or to start a worker ends it: it backs off briefly and goes on. Takes
// no ownership of the socket. Connections are still served after `serve` has returned, until
// they end on their own or `stop` (when given) ends them.
// `os` gives the server its threads (the event loops, the workers) and its accepts; it must
// outlive the server's threads.
serve_status serve(platform::system& os, platform::native_socket listening, handler handle,
                   server_options options = {}, server_stop* stop = nullptr);

// Lets the owner of a `serve` call end its connections too and wait for them (the tests' server
// does; the launcher serves for the life of the process and passes none).
class server_stop {
 public:
  server_stop();
  ~server_stop();
  server_stop(const server_stop&) = delete;
  server_stop& operator=(const server_stop&) = delete;

  // Call once the listening socket is closed and `serve` has returned, and never from a handler.
  // Ends every open connection, those waiting for a request or its body at once, those being
  // served once their handler returns; hands no request to the handler any more; waits for
  // handler calls still running; and returns when every connection has ended and no copy of the
  // handler is left.
  void stop();

  // The most answer bytes, queued or set aside for running handlers, that the loops have held at
  // once since serving began (each loop's own peak, summed); 0 before `serve` has begun.
  std::size_t answer_bytes_peak() const;

  // For tests and monitoring, counted now (0 before `serve` has begun): the connections accepted
  // and not yet closed, and those of them waiting for a request (accepted or answered, nothing of
  // the next one received).
  std::size_t open_connections() const;
  std::size_t waiting_connections() const;

  struct state;

 private:
  friend serve_status serve(platform::system&, platform::native_socket, handler, server_options,
                            server_stop*);
  std::shared_ptr<state> state_;
};

}  // namespace kv::http
