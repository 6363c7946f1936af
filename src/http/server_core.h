// What the acceptor, the event loops and the workers of one `serve` call share. Each connection
// belongs to one loop and is touched only by that loop's thread, except while a worker serves
// its request (the loop then leaves it alone until the worker posts it back).
#pragma once

#include <utility>  // before Boost: asio's awaitable.hpp needs std::exchange

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "http/http_server.h"
#include "platform/readiness.h"

namespace kv::http::detail {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

// Threads that run an event loop each, so that serving uses more than one core.
inline constexpr std::size_t kLoopThreads = kEventLoops;
// Back-off after a failed accept or thread start, doubled (longer()) while failures go on.
inline constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
inline constexpr auto kLongestBackoff = std::chrono::milliseconds(200);
inline std::chrono::milliseconds longer(std::chrono::milliseconds backoff) {
  return std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
}

using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

class worker_pool;
struct connection;

// One event loop: its context and the connections it owns. All but the context is touched by
// the loop's thread only.
struct loop {
  loop();
  ~loop();
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  asio::io_context context{1};
  std::list<std::shared_ptr<connection>> connections;
  // Connections whose request has not fully arrived (none of it, part of its head, part of its
  // body), in the order they began to wait: the candidates for making room.
  std::list<connection*> unfinished;
  // Requests whole and waiting for answer bytes to go out before their handler runs, in order.
  std::deque<std::weak_ptr<connection>> held;
  // What this loop's share of the budgets holds now: request bytes, queued answer bytes, and the
  // bytes set aside for the answers of the handlers running now.
  std::size_t request_bytes = 0;
  std::size_t answer_bytes = 0;
  std::size_t reserved = 0;
  // The most of answer_bytes + reserved at once; written by the loop's thread, read by
  // server_stop.
  std::atomic<std::size_t> answer_peak{0};
  // Connections waiting for a request (accepted or answered, nothing of the next one come), for
  // tests and monitoring; written by the loop's thread, read by server_stop.
  std::atomic<std::size_t> waiting{0};
  // Bytes freed since the heap was last handed back, and whether a hand-back is due.
  std::size_t freed = 0;
  bool trim_due = false;
  bool retrying_workers = false;  // a retry to start worker threads is due
  // Requests of this loop whose handler runs or is about to, on the loop or on a worker; counted
  // without a lock (begin_request, request_done), so a request takes none.
  std::atomic<std::size_t> busy{0};
  // Every read of the loop lands here first, so an idle connection holds no buffer.
  std::unique_ptr<char[]> read_buffer;
  // Where the system has one (Linux), the set that tells which of the loop's connections have
  // input, watched by asio as one descriptor: a connection then starts waiting for its next
  // request without a call to the system. Null elsewhere, and where it could not be had: each
  // connection then waits on its own socket.
  std::unique_ptr<platform::readiness_set> readiness;
  // The set's descriptor as asio watches it (asio only asks whether a descriptor is readable, which
  // the set's answers like a socket's); the set owns it.
  asio::ip::tcp::socket readiness_watch{context};
  bool readiness_watched = false;  // a wait on it is out
  // The connections a take from the set found waiting for input, kept for its next take.
  std::vector<std::shared_ptr<connection>> ready;
};

// Writes a warning at most once per interval, telling how many were left out.
class rate_limited_warning {
 public:
  void write(std::string_view text);

 private:
  kv::mutex mu_;
  std::optional<clock_type::time_point> last_ KV_GUARDED_BY(mu_);
  std::size_t skipped_ KV_GUARDED_BY(mu_) = 0;
};

struct server_core {
  server_core(platform::system& system, handler h, server_options o);
  ~server_core();

  server_options options;
  platform::system& os;
  std::size_t cap = 0;
  std::array<loop, kLoopThreads> loops;
  std::unique_ptr<worker_pool> workers;
  std::atomic<bool> stopped{false};

  // Set up front; server_stop drops it once `stopped` is set and no loop's busy count is left,
  // so a request that has counted itself busy and then seen `stopped` unset may use it unlocked.
  std::shared_ptr<const handler> handle;

  // Guards the counts the acceptor and server_stop wait on.
  kv::mutex mu;
  // Notified whenever a count below changes, and when the last busy request of a stopped server
  // ends.
  kv::condition_variable changed;
  std::size_t open KV_GUARDED_BY(mu) = 0;  // accepted and not yet closed
  // Connections the acceptor wants closed to make room; a loop with a candidate takes it.
  std::size_t evictions_wanted KV_GUARDED_BY(mu) = 0;

  rate_limited_warning accept_warning, cap_warning, memory_warning, thread_warning, loop_warning;
};

// An accepted connection is gone: one place more, for the acceptor waiting at the cap.
void connection_gone(server_core& core);

// A request of loop `l` is about to be served: counts it busy and gives the handler, or null once
// the server has stopped (then the request is counted done already). Takes no lock.
const handler* begin_request(server_core& core, loop& l);
// Its handler has returned (or was never called): wakes server_stop when it waits for it.
void request_done(server_core& core, loop& l);

}  // namespace kv::http::detail
