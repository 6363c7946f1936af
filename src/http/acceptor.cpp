// `serve`: the set-up, the acceptor and the connection cap, and server_stop.
#include <utility>  // before Boost: asio's awaitable.hpp needs std::exchange

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/loops.h"
#include "http/room.h"
#include "http/server_core.h"
#include "http/workers.h"
#include "platform/limits.h"
#include "platform/log.h"

namespace kv::http {

struct server_stop::state {
  kv::mutex mu;
  std::shared_ptr<detail::server_core> core KV_GUARDED_BY(mu);
};

namespace detail {
namespace {

// Attempts to start an event loop's thread before serving is given up.
constexpr int kLoopStartAttempts = 8;
// Repeated warnings of one kind are written at most this often.
constexpr auto kWarningInterval = std::chrono::seconds(10);
// At the cap, how long the acceptor waits for a connection to end before it asks the loops for
// room again (a connection's last answer bytes may have been taken meanwhile).
constexpr auto kRoomWait = std::chrono::milliseconds(100);
constexpr std::size_t kMostConnections = 10000;

// The descriptor limit bounds the connections held: each costs one, and the cabinet client, the
// roster queries and the window's own files need theirs.
std::size_t connection_cap(const server_options& options) {
  if (options.max_connections > 0) return options.max_connections;
  std::optional<std::size_t> limit = platform::open_file_limit();
  if (!limit) return kMostConnections;
  std::size_t usable = *limit > 128 ? (*limit - 64) / 2 : 8;
  return std::clamp<std::size_t>(usable, 8, kMostConnections);
}

bool start_loops(const std::shared_ptr<server_core>& core) {
  for (std::size_t which = 0; which < kLoopThreads; ++which) {
    auto backoff = kFirstBackoff;
    int attempts = 0;
    while (!platform::start_detached(core->os, [core, which] { run_loop(core, which); })) {
      if (++attempts == kLoopStartAttempts) return false;
      core->thread_warning.write("page server: cannot start its event loop; retrying");
      std::this_thread::sleep_for(backoff);
      backoff = longer(backoff);
    }
  }
  return true;
}

// Returns once a connection more may be held: at the cap, the loops are asked to close one that
// may be evicted; while none can be, newcomers stay in the listening socket's queue.
void wait_for_room(server_core& core, platform::native_socket listening, std::size_t next_loop) {
  for (;;) {
    {
      kv::mutex_lock lock(core.mu);
      if (core.open < core.cap) {
        core.evictions_wanted = 0;
        return;
      }
    }
    // A socket closed meanwhile ends the wait: the accept after it learns that serving is over.
    // (A closed socket reads as readable or as an error, never as a newcomer to make room for.)
    if (!platform::is_listening(listening)) return;
    // Room is made only for a newcomer that is there.
    if (!platform::wait_readable(listening, kRoomWait)) continue;
    {
      kv::mutex_lock lock(core.mu);
      core.evictions_wanted = 1;
    }
    ask_for_room(core, next_loop);
    // Woken by a connection's end; a request's end, which also notifies, makes no room.
    auto asked_again = clock_type::now() + kRoomWait;
    kv::mutex_lock lock(core.mu);
    while (core.open >= core.cap && clock_type::now() < asked_again) {
      core.changed.wait_until(core.mu, asked_again);
    }
  }
}

// Takes one connection, or learns that listening has ended (false).
bool accept_one(const std::shared_ptr<server_core>& core, platform::native_socket listening,
                std::size_t& next_loop, std::chrono::milliseconds& backoff) {
  wait_for_room(*core, listening, next_loop);
  platform::opened_socket peer = core->os.accept(listening);
  if (peer.error) {
    if (platform::listening_closed(peer.error)) return false;
    // Out of descriptors (EMFILE, ENFILE) most likely: one of the server's connections or
    // another part of the launcher has to let one go first.
    core->accept_warning.write("page server: accept failed (" + peer.error.message() +
                               "); backing off");
    std::this_thread::sleep_for(backoff);
    backoff = longer(backoff);
    return true;
  }
  backoff = kFirstBackoff;
  {
    kv::mutex_lock lock(core->mu);
    ++core->open;
  }
  try {
    admit(core, next_loop, peer.socket);
  } catch (...) {
    // Out of memory while handing the connection over: that connection is dropped.
    platform::close_socket(peer.socket);
    connection_gone(*core);
  }
  next_loop = (next_loop + 1) % kLoopThreads;
  return true;
}

void accept_loop(const std::shared_ptr<server_core>& core, platform::native_socket listening) {
  auto backoff = kFirstBackoff;
  std::size_t next_loop = 0;
  for (;;) {
    try {
      if (!accept_one(core, listening, next_loop, backoff)) return;
    } catch (...) {
      // Out of memory (a warning's text, a message to a loop): go on after a pause.
      std::this_thread::sleep_for(kLongestBackoff);
    }
  }
}

serve_status refuse_to_serve(const server_options& options, serve_status why,
                             std::string_view text) {
  log::error(text);
  if (options.started) options.started(why);
  return why;
}

}  // namespace

void rate_limited_warning::write(std::string_view text) {
  kv::mutex_lock lock(mu_);
  auto now = clock_type::now();
  if (last_ && now - *last_ < kWarningInterval) {
    ++skipped_;
    return;
  }
  std::string line(text);
  if (skipped_ > 0) line += " (" + std::to_string(skipped_) + " more since the last report)";
  log::warning(line);
  last_ = now;
  skipped_ = 0;
}

server_core::server_core(platform::system& system, handler h, server_options o)
    : options(std::move(o)), os(system), handle(std::make_shared<const handler>(std::move(h))) {
  workers = std::make_unique<worker_pool>(os);
  cap = connection_cap(options);
  for (loop& l : loops) open_readiness(l, os);
  // Answers of a MiB and more (the cabinet's pages and files, the phone script) are made on the
  // workers and freed on the loops: each mapped apart goes back to the system when freed.
  platform::map_large_blocks_apart(std::size_t{1} << 20);
}

server_core::~server_core() = default;

void connection_gone(server_core& core) {
  kv::mutex_lock lock(core.mu);
  --core.open;
  core.changed.notify_all();
}

// The busy count goes up before `stopped` is looked at, and server_stop sets `stopped` before it
// looks at the counts (every access sequentially consistent): either the request sees the stop,
// or the stop sees it busy and waits for request_done.
const handler* begin_request(server_core& core, loop& l) {
  l.busy.fetch_add(1);
  if (core.stopped) {
    request_done(core, l);
    return nullptr;
  }
  return core.handle.get();
}

void request_done(server_core& core, loop& l) {
  if (l.busy.fetch_sub(1) != 1 || !core.stopped) return;
  kv::mutex_lock lock(core.mu);
  core.changed.notify_all();
}

namespace {

bool any_busy(const server_core& core) {
  return std::any_of(core.loops.begin(), core.loops.end(),
                     [](const loop& l) { return l.busy.load() > 0; });
}

}  // namespace

}  // namespace detail

server_stop::server_stop() : state_(std::make_shared<state>()) {}

server_stop::~server_stop() = default;

void server_stop::stop() {
  std::shared_ptr<detail::server_core> core;
  {
    kv::mutex_lock lock(state_->mu);
    core = state_->core;
  }
  if (!core) return;
  core->stopped = true;
  detail::stop_connections(*core);
  kv::mutex_lock lock(core->mu);
  while (core->open > 0 || detail::any_busy(*core)) core->changed.wait(core->mu);
  core->handle.reset();
}

namespace {

std::shared_ptr<detail::server_core> core_of(server_stop::state& s) {
  kv::mutex_lock lock(s.mu);
  return s.core;
}

}  // namespace

std::size_t server_stop::answer_bytes_peak() const {
  std::size_t peak = 0;
  if (std::shared_ptr<detail::server_core> core = core_of(*state_)) {
    for (const detail::loop& l : core->loops) peak += l.answer_peak.load();
  }
  return peak;
}

std::size_t server_stop::open_connections() const {
  std::shared_ptr<detail::server_core> core = core_of(*state_);
  if (!core) return 0;
  kv::mutex_lock lock(core->mu);
  return core->open;
}

std::size_t server_stop::waiting_connections() const {
  std::size_t waiting = 0;
  if (std::shared_ptr<detail::server_core> core = core_of(*state_)) {
    for (const detail::loop& l : core->loops) {
      waiting += l.waiting.load(std::memory_order_relaxed);
    }
  }
  return waiting;
}

serve_status serve(platform::system& os, platform::native_socket listening, handler handle,
                   server_options options, server_stop* stop) {
  if (!platform::is_listening(listening)) {
    return detail::refuse_to_serve(options, serve_status::unusable_socket,
                                   "page server: the listening socket cannot be used");
  }
  std::shared_ptr<detail::server_core> core;
  try {
    core = std::make_shared<detail::server_core>(os, std::move(handle), options);
  } catch (...) {
    // The event loops' own descriptors could not be had.
    return detail::refuse_to_serve(options, serve_status::unusable_socket,
                                   "page server: cannot set its event loops up");
  }
  if (stop != nullptr) {
    kv::mutex_lock lock(stop->state_->mu);
    stop->state_->core = core;
  }
  std::size_t cap = core->cap;
  {
    // Keeps the loops running while new connections may still come.
    std::vector<detail::work_guard> accepting;
    for (detail::loop& l : core->loops) accepting.emplace_back(l.context.get_executor());
    if (!detail::start_loops(core)) {
      core->stopped = true;
      return detail::refuse_to_serve(core->options, serve_status::no_thread,
                                     "page server: cannot start its event loops");
    }
    log::info("page server: serving, at most " + std::to_string(cap) + " connections");
    if (core->options.started) core->options.started(serve_status::serving);
    detail::accept_loop(core, listening);
  }
  return serve_status::ended;
}

}  // namespace kv::http
