// What the acceptor, the event loops and the workers of one `serve` call share. Each connection
// belongs to one loop and is touched only by that loop's thread, except while a worker serves
// its request (the loop then leaves it alone until the worker posts it back).
#pragma once

#include <utility>  // before Boost: asio's awaitable.hpp needs std::exchange

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "http/http_server.h"

namespace kv::http::detail {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

// Threads that run an event loop each, so that serving uses more than one core.
inline constexpr std::size_t kLoopThreads = 2;
// Descriptors the server holds besides its connections: the listening socket, and each loop's
// event queue, wake-up and timer descriptors.
inline constexpr std::size_t kOwnDescriptors = 1 + 3 * kLoopThreads;

class worker_pool;
struct connection;

// One event loop: its context and the connections it owns. All but the context is touched by
// the loop's thread only.
struct loop {
  asio::io_context context{1};
  std::list<std::shared_ptr<connection>> connections;
  // Connections waiting for a request, longest-waiting first: the candidates for eviction.
  std::list<connection*> waiting;
  bool retrying_workers = false;  // a retry to start a worker thread is due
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

// A round in which every loop offers its longest-waiting evictable connection and the oldest
// offer is closed.
struct room_round {
  bool running = false;
  std::size_t answers = 0;
  std::optional<std::size_t> best_loop;
  clock_type::time_point best_since;
};

struct server_core {
  server_core(handler h, server_options o);
  ~server_core();

  server_options options;
  platform::system& os;
  std::size_t cap = 0;
  std::array<loop, kLoopThreads> loops;
  std::unique_ptr<worker_pool> workers;
  std::atomic<bool> stopped{false};

  // Guards the counts the acceptor and server_stop wait on, and the handler's lifetime.
  kv::mutex mu;
  kv::condition_variable changed;  // notified whenever a count below changes
  std::shared_ptr<const handler> handle KV_GUARDED_BY(mu);
  std::size_t open KV_GUARDED_BY(mu) = 0;  // accepted and not yet closed
  std::size_t busy KV_GUARDED_BY(mu) = 0;  // requests being served
  // Connections the acceptor wants closed to make room; a loop with an evictable one takes it.
  std::size_t evictions_wanted KV_GUARDED_BY(mu) = 0;
  room_round room KV_GUARDED_BY(mu);

  rate_limited_warning accept_warning, cap_warning, thread_warning, loop_warning;
};

// Its handler, or null once the server has stopped.
std::shared_ptr<const handler> current_handler(server_core& core);

}  // namespace kv::http::detail
