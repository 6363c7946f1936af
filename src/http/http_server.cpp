#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "http/connection.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace kv::http {
namespace {
struct server_core;
}  // namespace

// What a server_stop shares with its `serve` call, whose threads may outlive both.
struct server_stop::state {
  std::mutex mu;
  std::shared_ptr<server_core> core;
};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;
using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

// After an answer that ends the connection, the server waits this long for the client to close
// first, reading and dropping whatever it still sends. Closing with unread input would make the
// kernel send a reset that can destroy the answer before the client has read it; closing first
// would leave TIME_WAIT on the server's port.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// An idle worker thread ends after this long without a request.
constexpr auto kWorkerKeep = std::chrono::seconds(10);
// Back-off after a failed accept or thread start, doubled while failures go on.
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kLongestBackoff = std::chrono::milliseconds(200);
// Repeated warnings of one kind are written at most this often.
constexpr auto kWarningInterval = std::chrono::seconds(10);
constexpr auto kRoomWait = std::chrono::milliseconds(100);
// How long a worker waits for the next request of a connection it has just answered before it
// hands the connection back to the event loop.
constexpr auto kFollowUpWait = std::chrono::milliseconds(2);
// A request served on the event loop's thread that runs longer than this loses the loop to
// another thread, so a blocking handler holds up the other connections for at most about this
// long.
constexpr auto kInlineLimit = std::chrono::milliseconds(1);
// Threads that run the event loop at once, so that serving uses more than one core.
constexpr std::size_t kLoopThreads = 2;
// The watch sleeps until the next request once this many of its rounds found none running.
constexpr int kWatchIdleRounds = 100;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kBodyChunk = 65536;
constexpr std::size_t kMostConnections = 10000;

// Writes `text` at most once per kWarningInterval, telling how many were left out.
class rate_limited_warning {
 public:
  void write(std::string_view text) {
    std::lock_guard lock(mu_);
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

 private:
  std::mutex mu_;
  std::optional<clock_type::time_point> last_;
  std::size_t skipped_ = 0;
};

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// Threads for handlers: started on demand, reused while requests keep coming, ended after
// kWorkerKeep without one. Nothing caps them, so a handler that blocks never keeps another
// request waiting for a thread.
class worker_pool : public std::enable_shared_from_this<worker_pool> {
 public:
  explicit worker_pool(thread_starter start) : start_(std::move(start)) {}

  // Queues `job`; false when no thread is free for it and none could be started (it stays
  // queued for the next free thread or grow()).
  bool submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() <= idle_) {
        ready_.notify_one();
        return true;
      }
    }
    return grow();
  }

  // Starts a thread when queued jobs outnumber the idle threads; false when that failed.
  bool grow() {
    {
      std::lock_guard lock(mu_);
      if (jobs_.size() <= idle_) return true;
    }
    return start_([self = shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = ready_.wait_for(lock, kWorkerKeep, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  thread_starter start_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

// What the event loop's threads and their watch share. A loop thread serves a request whose head
// is whole itself, which costs no thread switch; the watch takes its place in the loop away from
// it when that request runs longer than kInlineLimit (a handler may block for many seconds) and
// has another thread take that place, while the first one finishes its request as a worker would.
struct loop_watch {
  // Per loop thread, the number of the request it is serving, 0 while it serves none. Whoever
  // changes it from a request's number to 0 decides: the loop's thread keeps its place in the
  // loop, or the watch gives that place to another thread.
  std::array<std::atomic<std::uint64_t>, kLoopThreads> serving{};
  std::atomic<std::uint64_t> last_number{0};
  std::atomic<bool> asleep{false};
  std::mutex mu;
  std::condition_variable wake;
  bool ended = false;  // guarded by mu: the server is gone

  std::uint64_t begin(std::size_t place) {
    std::uint64_t number = ++last_number;
    serving[place].store(number);
    if (asleep.load()) {
      std::lock_guard lock(mu);
      wake.notify_one();
    }
    return number;
  }
  // True when the loop's thread still has the loop.
  bool end(std::size_t place, std::uint64_t number) {
    return serving[place].compare_exchange_strong(number, 0);
  }
  bool any_serving() const {
    return std::any_of(serving.begin(), serving.end(), [](const auto& n) { return n.load() != 0; });
  }
};

struct connection;

// Everything one `serve` call shares with its event loop, its workers and its connections.
struct server_core : std::enable_shared_from_this<server_core> {
  server_core(handler h, server_options o)
      : options(std::move(o)), handle(std::make_shared<const handler>(std::move(h))) {
    if (!options.start_thread) options.start_thread = start_detached;
    pool = std::make_shared<worker_pool>(options.start_thread);
  }
  ~server_core() {
    std::lock_guard lock(watch->mu);
    watch->ended = true;
    watch->wake.notify_one();
  }

  server_options options;
  std::size_t cap = 0;
  // One per loop thread, each with its own share of the connections, so that the loop threads
  // wait for their sockets without waking one another.
  std::array<asio::io_context, kLoopThreads> contexts;
  std::size_t next_context = 0;  // accepting thread only
  std::shared_ptr<worker_pool> pool;
  // Per loop, held by its thread while it runs a completion: a connection's own state is touched
  // under its loop's lock alone. A request served on a loop thread is served without it.
  std::array<std::mutex, kLoopThreads> loop_mu;
  std::shared_ptr<loop_watch> watch = std::make_shared<loop_watch>();
  std::atomic<bool> watch_running{false};
  std::mutex watch_start_mu;
  clock_type::time_point next_watch_attempt;  // under watch_start_mu

  // Shared with the accepting thread, server_stop and every loop; the rest of this record is
  // guarded by it.
  std::mutex mu;
  // Every open connection, and those waiting for a request, longest-waiting first.
  std::unordered_set<std::shared_ptr<connection>> open;
  std::list<connection*> waiting;
  std::size_t evicting = 0;  // connections closed for room whose loop has not closed them yet
  asio::steady_timer pool_retry{contexts[0]};
  bool pool_retry_armed = false;
  std::chrono::milliseconds pool_backoff = kFirstBackoff;
  std::condition_variable changed;
  std::size_t open_count = 0;
  std::size_t waiting_count = 0;
  std::size_t busy = 0;  // requests handed to workers and not yet done
  std::atomic<bool> stopped{false};
  std::shared_ptr<const handler> handle;

  rate_limited_warning accept_warning, cap_warning, thread_warning, loop_warning;
};

enum class phase { waiting, head, busy, refusing, draining, closed };

struct connection : std::enable_shared_from_this<connection> {
  connection(std::shared_ptr<server_core> c, std::size_t loop, tcp::socket s)
      : core(std::move(c)),
        place(loop),
        context(core->contexts[loop]),
        socket(std::move(s)),
        timer(context),
        stream(core->options.header_limit),
        chunk(new char[kReadChunk]),
        guard(context.get_executor()) {}

  std::shared_ptr<server_core> core;
  std::size_t place;          // the loop whose thread waits for this connection
  asio::io_context& context;  // that loop's context
  tcp::socket socket;
  asio::steady_timer timer;
  request_stream stream;
  std::unique_ptr<char[]> chunk;
  work_guard guard;
  phase state = phase::waiting;
  bool served_one = false;
  std::uint64_t deadline_generation = 0;
  std::list<connection*>::iterator waiting_at;  // under core->mu
  bool in_waiting = false;                      // under core->mu
  bool evicted = false;                         // under core->mu: closed for room
};

using connection_ptr = std::shared_ptr<connection>;

// The loop lock of the completion this thread is running, if any.
thread_local std::unique_lock<std::mutex>* loop_lock = nullptr;

// Holds the loop lock for one completion.
class loop_scope {
 public:
  loop_scope(server_core& core, std::size_t place) : lock_(core.loop_mu[place]) {
    loop_lock = &lock_;
  }
  ~loop_scope() { loop_lock = nullptr; }
  loop_scope(const loop_scope&) = delete;
  loop_scope& operator=(const loop_scope&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

void process_input(const connection_ptr& c);

// With core->mu held.
void leave_waiting_locked(connection& c) {
  if (!c.in_waiting) return;
  c.core->waiting.erase(c.waiting_at);
  c.in_waiting = false;
  --c.core->waiting_count;
}

// Takes a connection whose request has begun out of the waiting list; false when it has been
// closed for room meanwhile (its loop closes it next).
bool leave_waiting(connection& c) {
  std::lock_guard lock(c.core->mu);
  if (c.evicted) return false;
  leave_waiting_locked(c);
  return true;
}

void enter_waiting(connection& c) {
  std::lock_guard lock(c.core->mu);
  if (c.in_waiting || c.evicted) return;
  c.waiting_at = c.core->waiting.insert(c.core->waiting.end(), &c);
  c.in_waiting = true;
  ++c.core->waiting_count;
  c.core->changed.notify_all();
}

// Ends the connection. Graceful only after the client has closed its side: the server's close
// then completes the client's, and no TIME_WAIT stays here. Otherwise abortive (the socket is
// set to linger 0 when accepted): a reset, which leaves nothing behind either.
void close_connection(const connection_ptr& which, bool graceful) {
  // A copy: `which` may be the open set's own element, erased below.
  connection_ptr c = which;
  if (c->state == phase::closed) return;
  c->state = phase::closed;
  ++c->deadline_generation;
  error_code ignored;
  c->timer.cancel();
  if (graceful) c->socket.set_option(asio::socket_base::linger(false, 0), ignored);
  c->socket.close(ignored);
  server_core& core = *c->core;
  {
    std::lock_guard lock(core.mu);
    leave_waiting_locked(*c);
    if (c->evicted) --core.evicting;
    core.open.erase(c);
    --core.open_count;
    core.changed.notify_all();
  }
  c->guard.reset();
}

void on_deadline(const connection_ptr& c, std::uint64_t generation) {
  if (generation != c->deadline_generation || c->state == phase::closed) return;
  close_connection(c, false);
}

void arm_deadline(const connection_ptr& c, clock_type::time_point deadline) {
  std::uint64_t generation = ++c->deadline_generation;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, generation](error_code ec) {
    loop_scope scope(*c->core, c->place);
    if (!ec) on_deadline(c, generation);
  });
}

void disarm_deadline(const connection_ptr& c) {
  ++c->deadline_generation;
  c->timer.cancel();
}

// Reads into the connection's chunk; an end of stream means the client has closed first.
template <class Then>
void read_chunk(const connection_ptr& c, Then then) {
  c->socket.async_read_some(asio::buffer(c->chunk.get(), kReadChunk),
                            [c, then](error_code ec, std::size_t n) {
                              loop_scope scope(*c->core, c->place);
                              if (c->state == phase::closed) return;
                              if (ec == asio::error::eof) {
                                close_connection(c, true);
                              } else if (ec) {
                                close_connection(c, false);
                              } else {
                                then(n);
                              }
                            });
}

void read_head(const connection_ptr& c) {
  read_chunk(c, [c](std::size_t n) {
    if (c->state == phase::waiting) {
      if (!leave_waiting(*c)) {
        close_connection(c, false);
        return;
      }
      c->state = phase::head;
      // A later request's head gets the header-read time from its first byte on; the first
      // request's time runs from the accept.
      if (c->served_one) {
        arm_deadline(c, clock_type::now() + c->core->options.header_read_timeout);
      }
    }
    c->stream.input().append(c->chunk.get(), n);
    process_input(c);
  });
}

// Over the cap, the connections that have waited longest for a request make room, though never
// a newcomer for itself: while every other connection is busy, it stays over the cap until one
// of them waits again.
// The longest-waiting one may belong to another loop: that loop closes it.
void keep_to_the_cap(server_core& core, const connection* newcomer) {
  std::lock_guard lock(core.mu);
  while (core.open_count - core.evicting > core.cap && !core.waiting.empty() &&
         core.waiting.front() != newcomer) {
    core.cap_warning.write("page server: connection cap reached; closing the longest-idle one");
    connection_ptr victim = core.waiting.front()->shared_from_this();
    leave_waiting_locked(*victim);
    victim->evicted = true;
    ++core.evicting;
    asio::post(victim->context, [victim] {
      loop_scope scope(*victim->core, victim->place);
      close_connection(victim, false);
    });
  }
}

// Waits for the first byte of a request until `deadline`.
void wait_for_request(const connection_ptr& c, clock_type::time_point deadline) {
  c->state = phase::waiting;
  enter_waiting(*c);
  arm_deadline(c, deadline);
  read_head(c);
  keep_to_the_cap(*c->core, c->served_one ? nullptr : c.get());
}

void drain_then_close(const connection_ptr& c) {
  if (c->state == phase::closed) return;
  c->state = phase::draining;
  arm_deadline(c, clock_type::now() + kLingerTime);
  struct drain {
    static void more(const connection_ptr& c) {
      read_chunk(c, [c](std::size_t) { more(c); });
    }
  };
  drain::more(c);
}

// The server's own refusal (431, 400), written without a time limit, then the close.
void refuse(const connection_ptr& c, std::string bytes) {
  c->state = phase::refusing;
  disarm_deadline(c);
  auto owned = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(c->socket, asio::buffer(*owned), [c, owned](error_code ec, std::size_t) {
    loop_scope scope(*c->core, c->place);
    if (c->state == phase::closed) return;
    if (ec) {
      close_connection(c, false);
    } else {
      drain_then_close(c);
    }
  });
}

// The refusal of a head that can't be served: 431 for one over the limit, 400 for the rest.
void refuse_head(const connection_ptr& c, head_state state) {
  if (state == head_state::too_large) {
    refuse(c, refusal(431, "431 Request Header Fields Too Large"));
  } else {
    refuse(c, refusal(400, "400 Bad Request"));
  }
}

void schedule_pool_retry(const std::shared_ptr<server_core>& core);

// The connection as a handler on a worker thread sees it. While a request is busy the event
// loop leaves its socket alone, so the worker reads the body and writes the answer on it
// directly, blocking; server_stop's shutdown ends a read that waits for ever.
class socket_wire : public wire {
 public:
  explicit socket_wire(connection& c) : c_(c) {}

  bool receive(std::string& input) override {
    if (!buffer_) buffer_.reset(new char[kBodyChunk]);
    error_code ec;
    std::size_t received = c_.socket.read_some(asio::buffer(buffer_.get(), kBodyChunk), ec);
    if (ec || received == 0) return false;
    input.append(buffer_.get(), received);
    return true;
  }

  bool send(std::string_view bytes) override {
    error_code ec;
    asio::write(c_.socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool send_parts(std::string_view head, std::string_view body) override {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
    error_code ec;
    asio::write(c_.socket, parts, ec);
    return !ec;
  }

 private:
  connection& c_;
  std::unique_ptr<char[]> buffer_;
};

// Where a worker left its connection when it handed it back to the event loop.
struct handback {
  served outcome = served::broken;
  bool client_closed = false;      // the client ended its side while the worker waited
  std::optional<head_state> next;  // the next head as far as the worker parsed it
};

void finish_request(const connection_ptr& c, const handback& back) {
  if (c->state == phase::closed) return;
  c->served_one = true;
  if (c->core->stopped || back.outcome == served::broken) {
    close_connection(c, false);
    return;
  }
  if (back.outcome == served::close) {
    drain_then_close(c);
    return;
  }
  if (back.client_closed) {
    close_connection(c, true);
    return;
  }
  if (back.next) {
    c->state = phase::head;
    arm_deadline(c, clock_type::now() + c->core->options.header_read_timeout);
    // A complete head is never handed back; only incomplete or refused ones are.
    if (*back.next == head_state::incomplete) {
      read_head(c);
    } else {
      refuse_head(c, *back.next);
    }
    return;
  }
  if (!c->stream.input().empty()) {
    // The next request is here already (pipelined).
    c->state = phase::head;
    arm_deadline(c, clock_type::now() + c->core->options.header_read_timeout);
    process_input(c);
    return;
  }
  wait_for_request(c, clock_type::now() + c->core->options.idle_timeout);
}

// After an answer on a kept-alive connection: waits a moment for the client's next request, as
// an active client sends it right after reading the answer. True when its head is whole and
// it is to be served next; otherwise `back` tells the event loop where the connection is.
bool next_request_follows(connection& c, handback& back) {
  if (c.stream.input().empty()) {
    if (!platform::wait_readable(static_cast<platform::native_socket>(c.socket.native_handle()),
                                 kFollowUpWait)) {
      return false;
    }
    error_code ec;
    std::size_t n = c.socket.read_some(asio::buffer(c.chunk.get(), kReadChunk), ec);
    if (ec == asio::error::eof) {
      back.client_closed = true;
      return false;
    }
    if (ec) {
      back.outcome = served::broken;
      return false;
    }
    c.stream.input().append(c.chunk.get(), n);
  }
  head_state next = c.stream.parse_head();
  if (next != head_state::ready) {
    back.next = next;
    return false;
  }
  return true;
}

// Serves requests of `c` on this worker for as long as they come at once: serving the next
// request here saves two thread hand-overs. A connection that falls silent goes back to the
// event loop.
handback serve_while_active(connection& c, const handler& handle) {
  handback back;
  socket_wire io(c);
  for (;;) {
    back.outcome = c.stream.serve(io, handle);
    if (back.outcome != served::keep_alive || c.core->stopped) return back;
    if (!next_request_follows(c, back)) return back;
  }
}

std::shared_ptr<const handler> current_handler(server_core& core) {
  std::lock_guard lock(core.mu);
  if (core.stopped) return nullptr;
  return core.handle;
}

void request_done(server_core& core) {
  std::lock_guard lock(core.mu);
  --core.busy;
  core.changed.notify_all();
}

void run_request(connection_ptr c) {
  std::shared_ptr<server_core> core = c->core;
  handback back;
  if (std::shared_ptr<const handler> handle = current_handler(*core)) {
    try {
      back = serve_while_active(*c, *handle);
    } catch (...) {
      // A failing handler ends its own connection only.
      back = handback{};
    }
  }
  asio::io_context& loop = c->context;
  asio::post(loop, [c = std::move(c), back] {
    loop_scope scope(*c->core, c->place);
    finish_request(c, back);
  });
  request_done(*core);
}

// The place in the loop of a loop thread.
thread_local std::size_t loop_place = 0;
// Set on a thread whose place the watch has given away: it leaves the loop once its request is
// done.
thread_local bool loop_taken = false;

// Serves one request on the event loop's own thread. When the watch takes the loop meanwhile,
// this thread goes on as a worker: it serves the connection's next requests while they come at
// once, hands the connection back and leaves the loop to the thread that runs it now.
void serve_on_loop(const connection_ptr& c) {
  server_core& core = *c->core;
  handback back;
  bool kept = true;
  bool decided = false;
  std::uint64_t number = core.watch->begin(loop_place);
  std::unique_lock<std::mutex>& lock = *loop_lock;
  lock.unlock();
  if (std::shared_ptr<const handler> handle = current_handler(core)) {
    try {
      socket_wire io(*c);
      back.outcome = c->stream.serve(io, *handle);
      kept = core.watch->end(loop_place, number);
      decided = true;
      if (!kept && back.outcome == served::keep_alive && !core.stopped &&
          next_request_follows(*c, back)) {
        back = serve_while_active(*c, *handle);
      }
    } catch (...) {
      back = handback{};
    }
  }
  if (!decided) kept = core.watch->end(loop_place, number);
  if (kept && c->stream.input().empty()) {
    lock.lock();
    finish_request(c, back);
  } else {
    // Pipelined requests are served from the queue, never by recursion.
    asio::post(c->context, [c, back] {
      loop_scope scope(*c->core, c->place);
      finish_request(c, back);
    });
  }
  request_done(core);
  if (!kept) loop_taken = true;
}

void run_loop(const std::shared_ptr<server_core>& core, std::size_t place);

// The watch of the loop's thread: while requests are served on the loop, looks every
// kInlineLimit whether the same one is still running; when it is, takes the loop from that
// thread and starts another one on it. Sleeps while no request comes. Ends with the server.
void watch_loop(std::shared_ptr<loop_watch> watch, std::weak_ptr<server_core> weak_core) {
  int idle_rounds = 0;
  std::array<std::uint64_t, kLoopThreads> seen{};
  for (;;) {
    bool any = false;
    for (std::size_t place = 0; place < kLoopThreads; ++place) {
      seen[place] = watch->serving[place].load();
      any = any || seen[place] != 0;
    }
    {
      std::unique_lock lock(watch->mu);
      if (!any && ++idle_rounds > kWatchIdleRounds) {
        watch->asleep.store(true);
        watch->wake.wait(lock, [&] { return watch->ended || watch->any_serving(); });
        watch->asleep.store(false);
        idle_rounds = 0;
        continue;
      }
      if (any) idle_rounds = 0;
      watch->wake.wait_for(lock, kInlineLimit, [&] { return watch->ended; });
      if (watch->ended) return;
    }
    for (std::size_t place = 0; place < kLoopThreads; ++place) {
      std::uint64_t number = seen[place];
      if (number == 0 || !watch->serving[place].compare_exchange_strong(number, 0)) continue;
      std::shared_ptr<server_core> core = weak_core.lock();
      if (!core) return;
      auto backoff = kFirstBackoff;
      if (!core->pool->submit([core, place] { run_loop(core, place); })) {
        // The loop thread waits queued in the pool until a thread starts for it.
        while (!core->pool->grow()) {
          core->thread_warning.write("page server: no thread for the event loop; retrying");
          std::this_thread::sleep_for(backoff);
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
        }
      }
    }
  }
}

// Whether requests may be served on the loop's thread: only while its watch runs.
bool watch_running(server_core& core) {
  if (core.watch_running) return true;
  std::lock_guard lock(core.watch_start_mu);
  if (core.watch_running) return true;
  auto now = clock_type::now();
  if (now < core.next_watch_attempt) return false;
  core.watch_running = core.options.start_thread(
      [watch = core.watch, weak = std::weak_ptr<server_core>(core.shared_from_this())]() mutable {
        watch_loop(std::move(watch), std::move(weak));
      });
  if (!core.watch_running) core.next_watch_attempt = now + kLongestBackoff;
  return core.watch_running;
}

void dispatch(const connection_ptr& c) {
  std::shared_ptr<server_core> core = c->core;
  if (core->stopped) {
    close_connection(c, false);
    return;
  }
  c->state = phase::busy;
  disarm_deadline(c);
  {
    std::lock_guard lock(core->mu);
    ++core->busy;
  }
  if (watch_running(*core)) {
    serve_on_loop(c);
    return;
  }
  if (!core->pool->submit([c] { run_request(c); })) schedule_pool_retry(core);
}

void process_input(const connection_ptr& c) {
  switch (head_state state = c->stream.parse_head()) {
    case head_state::incomplete:
      read_head(c);
      return;
    case head_state::ready:
      dispatch(c);
      return;
    case head_state::too_large:
    case head_state::malformed:
      refuse_head(c, state);
      return;
  }
}

// No thread could be started for a queued request: try again shortly, for as long as it fails.
void schedule_pool_retry(const std::shared_ptr<server_core>& core) {
  core->thread_warning.write("page server: no thread for a request; retrying");
  std::lock_guard lock(core->mu);
  if (core->pool_retry_armed) return;
  core->pool_retry_armed = true;
  core->pool_retry.expires_after(core->pool_backoff);
  core->pool_backoff = std::min<std::chrono::milliseconds>(core->pool_backoff * 2, kLongestBackoff);
  work_guard keep(core->contexts[0].get_executor());
  core->pool_retry.async_wait([core, keep = std::move(keep)](error_code) {
    bool grown = core->pool->grow();
    {
      std::lock_guard retry_lock(core->mu);
      core->pool_retry_armed = false;
      if (grown) core->pool_backoff = kFirstBackoff;
    }
    if (!grown) schedule_pool_retry(core);
  });
}

// Takes a freshly accepted socket into the loop.
void admit(const std::shared_ptr<server_core>& core, std::size_t loop, tcp::socket socket,
           clock_type::time_point accepted) {
  auto c = std::make_shared<connection>(core, loop, std::move(socket));
  {
    std::lock_guard lock(core->mu);
    core->open.insert(c);
  }
  if (core->stopped) {
    close_connection(c, false);
    return;
  }
  wait_for_request(c, accepted + core->options.header_read_timeout);
}

// The descriptor limit bounds the connections held: each costs one, and the cabinet client, the
// roster queries and the window's own files need theirs.
std::size_t connection_cap(const server_options& options) {
  if (options.max_connections > 0) return options.max_connections;
  std::optional<std::size_t> limit = platform::open_file_limit();
  if (!limit) return kMostConnections;
  std::size_t usable = *limit > 128 ? (*limit - 64) / 2 : 8;
  return std::clamp<std::size_t>(usable, 8, kMostConnections);
}

// An accept error that means the listening socket itself is gone (closed by its owner).
bool listening_gone(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported;
}

void run_loop(const std::shared_ptr<server_core>& core, std::size_t place) {
  loop_place = place;
  for (;;) {
    try {
      while (!loop_taken) {
        if (core->contexts[place].run_one() == 0) return;
      }
      loop_taken = false;
      return;
    } catch (...) {
      // A failure inside one completion (out of memory, most likely) leaves the others be.
      core->loop_warning.write("page server: event loop failure; going on");
    }
  }
}

void start_loop(const std::shared_ptr<server_core>& core) {
  for (std::size_t place = 0; place < kLoopThreads; ++place) {
    auto backoff = kFirstBackoff;
    while (!start_detached([core, place] { run_loop(core, place); })) {
      core->thread_warning.write("page server: cannot start its event loop; retrying");
      std::this_thread::sleep_for(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
    }
  }
}

void accept_loop(const std::shared_ptr<server_core>& core, tcp::acceptor& acceptor) {
  auto backoff = kFirstBackoff;
  for (;;) {
    try {
      {
        // At the cap with every connection busy, new ones wait in the listening queue for a
        // moment; then one is taken even so, and the cap is restored as soon as a connection
        // waits for a request again.
        std::unique_lock lock(core->mu);
        core->changed.wait_for(lock, kRoomWait, [&] {
          return core->open_count < core->cap || core->waiting_count > 0;
        });
      }
      std::size_t loop = core->next_context;
      core->next_context = (core->next_context + 1) % kLoopThreads;
      tcp::socket peer(core->contexts[loop]);
      error_code ec;
      acceptor.accept(peer, ec);
      if (ec) {
        if (listening_gone(ec)) return;
        core->accept_warning.write("page server: accept failed (" + ec.message() +
                                   "); backing off");
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      auto accepted = clock_type::now();
      peer.set_option(asio::socket_base::linger(true, 0), ec);
      {
        std::lock_guard lock(core->mu);
        ++core->open_count;
      }
      try {
        asio::post(core->contexts[loop], [core, loop, peer = std::move(peer), accepted]() mutable {
          try {
            loop_scope scope(*core, loop);
            admit(core, loop, std::move(peer), accepted);
          } catch (...) {
            std::lock_guard lock(core->mu);
            --core->open_count;
            core->changed.notify_all();
          }
        });
      } catch (...) {
        std::lock_guard lock(core->mu);
        --core->open_count;
        throw;
      }
    } catch (...) {
      // Out of memory while setting one connection up: that connection is dropped.
      core->accept_warning.write("page server: could not set a connection up; backing off");
      std::this_thread::sleep_for(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
    }
  }
}

}  // namespace

server_stop::server_stop() : state_(std::make_shared<state>()) {}

server_stop::~server_stop() = default;

void server_stop::stop() {
  std::shared_ptr<server_core> core;
  {
    std::lock_guard lock(state_->mu);
    core = state_->core;
  }
  if (!core) return;
  core->stopped = true;
  {
    // The loop locks let this thread act on the connections as their loops would; connections
    // admitted or handed back after this see `stopped` and close.
    std::vector<std::unique_lock<std::mutex>> loops;
    for (std::mutex& loop : core->loop_mu) loops.emplace_back(loop);
    std::vector<connection_ptr> all;
    {
      std::lock_guard lock(core->mu);
      all.assign(core->open.begin(), core->open.end());
    }
    for (const connection_ptr& c : all) {
      if (c->state == phase::busy) {
        // Its worker's read or write fails, and the worker hands the connection back.
        error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        close_connection(c, false);
      }
    }
  }
  std::unique_lock lock(core->mu);
  core->changed.wait(lock, [&] { return core->open_count == 0 && core->busy == 0; });
  core->handle.reset();
}

void serve(platform::native_socket listening, handler handle, server_options options,
           server_stop* stop) {
  try {
    auto core = std::make_shared<server_core>(std::move(handle), std::move(options));
    core->cap = connection_cap(core->options);
    if (stop != nullptr) {
      std::lock_guard lock(stop->state_->mu);
      stop->state_->core = core;
    }
    tcp::acceptor acceptor(core->contexts[0]);
    error_code ec;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listening), ec);
    if (ec) {
      log::warning("page server: the listening socket cannot be used");
      return;
    }
    log::info("page server: serving, at most " + std::to_string(core->cap) + " connections");
    {
      std::vector<work_guard> serving;
      for (asio::io_context& loop : core->contexts) serving.emplace_back(loop.get_executor());
      start_loop(core);
      accept_loop(core, acceptor);
    }
    // The socket belongs to the caller, who has closed it or will.
    acceptor.release(ec);
  } catch (...) {
  }
}

}  // namespace kv::http
