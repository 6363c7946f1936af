#include "http/loops.h"

#include <utility>  // before Boost: asio's awaitable.hpp needs std::exchange

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "http/connection.h"
#include "http/workers.h"
#include "platform/log.h"

namespace kv::http::detail {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// After an answer that ends the connection the server waits this long, from the moment the client
// has taken its last byte, for the client to close first (a browser does, and the connection then
// leaves no TIME_WAIT here); then it sends its own end, which a client reading to the end of the
// stream waits for.
constexpr auto kCloseGrace = std::chrono::milliseconds(20);
// After the server's end, the client has this long to close its side; the server then resets the
// connection, which loses nothing: the client has taken every byte.
constexpr auto kDrainTime = std::chrono::seconds(1);
// How long a connection that waits for a request is spared from making room at the cap, from its
// accept or from the last byte of its answer: a client sends its request right after either.
constexpr auto kQuietGrace = std::chrono::milliseconds(20);
// While answer bytes wait unsent, the loop looks at least this often whether the client takes
// them; sooner when, at the pace it took the last ones, the client will have taken them all.
constexpr auto kProgressCheck = std::chrono::milliseconds(250);
// The first look after an answer that ends the connection, whose end waits for its last byte.
constexpr auto kFirstProgressCheck = std::chrono::milliseconds(5);
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kBodyChunk = 65536;

}  // namespace

enum class phase {
  waiting,  // for the first byte of a request
  head,     // for the rest of a request's head
  busy,     // a handler serves the request; on a worker, the loop leaves the connection alone
  writing,  // the answer goes out
  closing,  // the answer said close: its end is sent, the client's close is awaited
  closed,
};

enum class ending { graceful, abortive };

struct connection : std::enable_shared_from_this<connection> {
  connection(std::shared_ptr<server_core> c, detail::loop& l, tcp::socket s)
      : core(std::move(c)),
        owner(l),
        socket(std::move(s)),
        timer(l.context),
        guard(l.context.get_executor()),
        stream(core->options.header_limit),
        chunk(new char[kReadChunk]) {}

  std::shared_ptr<server_core> core;
  detail::loop& owner;
  tcp::socket socket;
  asio::steady_timer timer;
  work_guard guard;
  request_stream stream;
  std::unique_ptr<char[]> chunk;

  phase state = phase::waiting;  // changed by enter() alone
  bool served_one = false;
  bool end_sent = false;            // the server has shut its sending side down
  served outcome = served::broken;  // of the request served last
  // When the current head's header-read time began: the accept, or the head's first byte.
  clock_type::time_point head_since;
  // The last moment the client was seen taking answer bytes, and what was then still unsent.
  clock_type::time_point last_taken;
  std::size_t last_unsent = 0;
  clock_type::time_point looked_at;  // when last_unsent was read
  clock_type::time_point waiting_since;
  std::uint64_t deadline_generation = 0;
  // The answer, owned here: it goes out after the handler has returned and released its locks.
  std::string answer_head;
  std::string answer_body;
  std::size_t answer_sent = 0;
  std::list<std::shared_ptr<connection>>::iterator at;  // in owner.connections
  std::optional<std::list<connection*>::iterator> waiting_at;
};

namespace {

using connection_ptr = std::shared_ptr<connection>;

std::optional<std::size_t> unsent(connection& c) {
  return platform::unsent_bytes(static_cast<platform::native_socket>(c.socket.native_handle()));
}

// The one place a connection's phase changes; it keeps the waiting list in step.
void enter(connection& c, phase next) {
  if (c.waiting_at) {
    c.owner.waiting.erase(*c.waiting_at);
    c.waiting_at.reset();
  }
  c.state = next;
  if (next == phase::waiting) {
    c.waiting_since = clock_type::now();
    c.waiting_at = c.owner.waiting.insert(c.owner.waiting.end(), &c);
  }
}

void close_connection(const connection_ptr& which, ending how) {
  connection_ptr c = which;  // `which` may be the connection list's own element, erased below
  if (c->state == phase::closed) return;
  enter(*c, phase::closed);
  ++c->deadline_generation;
  error_code ignored;
  c->timer.cancel();
  // Accepted sockets linger 0, so a plain close is a reset; graceful closes turn that off.
  if (how == ending::graceful) c->socket.set_option(asio::socket_base::linger(false, 0), ignored);
  c->socket.close(ignored);
  c->owner.connections.erase(c->at);
  connection_gone(*c->core);
  c->guard.reset();
}

// When the current phase's time runs out, unsent bytes aside.
clock_type::time_point phase_deadline(const connection& c) {
  const server_options& o = c.core->options;
  switch (c.state) {
    case phase::waiting:
      return c.served_one ? c.last_taken + o.idle_timeout : c.head_since + o.header_read_timeout;
    case phase::head:
      return c.head_since + o.header_read_timeout;
    case phase::writing:
      return c.last_taken + o.idle_timeout;
    case phase::closing:
      return c.last_taken + (c.end_sent ? kDrainTime : kCloseGrace);
    case phase::busy:
    case phase::closed:
      break;
  }
  return clock_type::time_point::max();
}

void on_deadline(const connection_ptr& c);

void arm(const connection_ptr& c, clock_type::time_point at) {
  std::uint64_t generation = ++c->deadline_generation;
  c->timer.expires_at(at);
  c->timer.async_wait([c, generation](error_code ec) {
    if (ec || generation != c->deadline_generation || c->state == phase::closed) return;
    on_deadline(c);
  });
}

void watch(const connection_ptr& c) {
  clock_type::time_point at = phase_deadline(*c);
  if (c->last_unsent > 0) {
    at = std::min(at, clock_type::now() +
                          (c->state == phase::closing ? kFirstProgressCheck : kProgressCheck));
  }
  arm(c, at);
}

// When to look again at `left` unsent bytes, `since` after the last look, in which the client
// took `taken` bytes: when it will have taken them all at that pace, so that an end waiting for
// the last byte is not late; after a look that saw nothing taken (a reader's pause, or a stall),
// twice the last wait. Never later than kProgressCheck.
clock_type::duration next_look(std::size_t left, std::size_t taken, clock_type::duration since) {
  std::chrono::duration<double> wait =
      taken == 0 ? 2.0 * since : since * (static_cast<double>(left) / static_cast<double>(taken));
  return std::clamp<clock_type::duration>(std::chrono::duration_cast<clock_type::duration>(wait),
                                          std::chrono::milliseconds(1), kProgressCheck);
}

void disarm(const connection_ptr& c) {
  ++c->deadline_generation;
  c->timer.cancel();
}

// The idle, drain and stall times count from the last answer byte the client took, so a slow
// reader is never cut while it reads. Only a client that takes nothing for the idle time while
// bytes wait is dropped with them; every other end is a reset of a connection with nothing left
// unsent. Where the system cannot tell what is unsent (Windows before 10 1703, Wine), the last
// write's completion stands for the last byte taken, and a connection whose end is already sent
// is closed gracefully rather than reset.
void on_deadline(const connection_ptr& c) {
  auto now = clock_type::now();
  std::optional<std::size_t> left = unsent(*c);
  std::size_t taken = 0;
  clock_type::duration since = now - c->looked_at;
  if (left) {
    if (*left < c->last_unsent) {
      taken = c->last_unsent - *left;
      c->last_taken = now;
    }
    c->last_unsent = *left;
    c->looked_at = now;
  }
  bool expired = now >= phase_deadline(*c);
  if (left && *left > 0) {
    if (now - c->last_taken >= c->core->options.idle_timeout) {
      return close_connection(c, ending::abortive);
    }
    if (expired && c->state == phase::head) return close_connection(c, ending::graceful);
    return arm(c, now + next_look(*left, taken, since));
  }
  if (!expired) return watch(c);
  if (c->state == phase::closing && !c->end_sent) {
    // What the client still sends is read and dropped, so that unread input never turns the
    // close into a reset.
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    c->end_sent = true;
    c->last_taken = now;
    return watch(c);
  }
  bool end_sent = c->state == phase::closing && c->end_sent;
  close_connection(c, left || !end_sent ? ending::abortive : ending::graceful);
}

void process_input(const connection_ptr& c);
void start_write(const connection_ptr& c);

void read_more(const connection_ptr& c) {
  c->socket.async_read_some(
      asio::buffer(c->chunk.get(), kReadChunk), [c](error_code ec, std::size_t n) {
        if (c->state == phase::closed) return;
        // The client closed first: closing now leaves no TIME_WAIT here, and what is still
        // unsent goes out before the server's own end.
        if (ec == asio::error::eof) return close_connection(c, ending::graceful);
        if (ec) return close_connection(c, ending::abortive);  // a reset: nothing to keep
        if (c->state == phase::closing) return read_more(c);   // drained and dropped
        c->stream.input().append(c->chunk.get(), n);
        if (c->state == phase::waiting) {
          enter(*c, phase::head);
          // A later request's header-read time runs from its first byte; the first one's from
          // the accept.
          if (c->served_one) c->head_since = clock_type::now();
          watch(c);
        }
        process_input(c);
      });
}

// The connection as the request logic sees it while a handler runs. The body is read from the
// socket directly (only on a worker: requests with a body never run on the loop), and the answer
// is kept for the loop to write.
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

  // Only "100 Continue": a few bytes into an empty send queue.
  bool send(std::string_view bytes) override {
    error_code ec;
    asio::write(c_.socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool send_parts(std::string_view head, std::string_view body) override {
    c_.answer_head.assign(head);
    c_.answer_body.assign(body);
    return true;
  }

 private:
  connection& c_;
  std::unique_ptr<char[]> buffer_;
};

void serve_request(connection& c) {
  c.outcome = served::broken;
  if (std::shared_ptr<const handler> handle = current_handler(*c.core)) {
    try {
      socket_wire io(c);
      c.outcome = c.stream.serve(io, *handle);
    } catch (...) {
      // A failing handler ends its own connection only.
      c.outcome = served::broken;
    }
  }
}

void request_done(server_core& core) {
  kv::mutex_lock lock(core.mu);
  --core.busy;
  core.changed.notify_all();
}

void finish(const connection_ptr& c) {
  if (c->state == phase::closed) return;
  c->served_one = true;
  if (c->core->stopped || c->outcome == served::broken) {
    return close_connection(c, ending::abortive);
  }
  start_write(c);
}

void retry_workers(const std::shared_ptr<server_core>& core, detail::loop& l,
                   std::chrono::milliseconds backoff) {
  core->thread_warning.write("page server: no thread for a request; retrying");
  l.retrying_workers = true;
  auto timer = std::make_shared<asio::steady_timer>(l.context, backoff);
  timer->async_wait([core, &l, timer, backoff](error_code) {
    l.retrying_workers = false;
    if (!core->workers->grow()) {
      retry_workers(core, l, longer(backoff));
    }
  });
}

// Requests the handler says never block are served on the loop at once; the others on a worker.
void dispatch(const connection_ptr& c) {
  enter(*c, phase::busy);
  disarm(c);
  server_core& core = *c->core;
  {
    kv::mutex_lock lock(core.mu);
    ++core.busy;
  }
  const server_options& o = core.options;
  if (o.may_block && !c->stream.body_pending() && !o.may_block(c->stream.pending())) {
    serve_request(*c);
    request_done(core);
    return finish(c);
  }
  bool started = core.workers->submit([c] {
    serve_request(*c);
    asio::post(c->owner.context, [c] { finish(c); });
    request_done(*c->core);
  });
  if (!started && !c->owner.retrying_workers) retry_workers(c->core, c->owner, kFirstBackoff);
}

void refuse(const connection_ptr& c, int status, std::string_view text) {
  enter(*c, phase::busy);
  c->answer_head = refusal(status, text);
  c->answer_body.clear();
  c->outcome = served::close;
  start_write(c);
}

void process_input(const connection_ptr& c) {
  switch (c->stream.parse_head()) {
    case head_state::incomplete:
      return read_more(c);
    case head_state::ready:
      return dispatch(c);
    case head_state::too_large:
      return refuse(c, 431, "431 Request Header Fields Too Large");
    case head_state::malformed:
      return refuse(c, 400, "400 Bad Request");
  }
}

void written(const connection_ptr& c) {
  std::string().swap(c->answer_head);
  std::string().swap(c->answer_body);
  c->last_taken = c->looked_at = clock_type::now();
  c->last_unsent = unsent(*c).value_or(0);
  if (c->outcome == served::close) {
    enter(*c, phase::closing);
    watch(c);
    return read_more(c);
  }
  if (!c->stream.input().empty()) {
    // The next request is here already (pipelined).
    enter(*c, phase::head);
    c->head_since = clock_type::now();
    watch(c);
    return process_input(c);
  }
  enter(*c, phase::waiting);
  watch(c);
  read_more(c);
}

void write_more(const connection_ptr& c) {
  std::size_t sent = c->answer_sent;
  std::size_t head = c->answer_head.size();
  std::array<asio::const_buffer, 2> parts{
      asio::buffer(c->answer_head.data() + std::min(sent, head), head - std::min(sent, head)),
      asio::buffer(c->answer_body.data() + (sent > head ? sent - head : 0),
                   c->answer_body.size() - (sent > head ? sent - head : 0))};
  c->socket.async_write_some(parts, [c](error_code ec, std::size_t n) {
    if (c->state == phase::closed) return;
    if (ec) return close_connection(c, ending::abortive);  // the client is gone
    c->answer_sent += n;
    c->last_taken = clock_type::now();
    if (c->answer_sent < c->answer_head.size() + c->answer_body.size()) return write_more(c);
    written(c);
  });
}

void start_write(const connection_ptr& c) {
  enter(*c, phase::writing);
  c->answer_sent = 0;
  c->last_taken = clock_type::now();
  watch(c);
  write_more(c);
}

// A connection may make room only while nothing of a request has come: none read, and none
// waiting to be read. It is spared for a moment after its accept and after its last answer,
// since a client sends its next request right after either; one that stays silent (a flood of
// idle connections, a browser's spare connection) gives way.
bool evictable(connection& c) {
  if (c.state != phase::waiting || !c.stream.input().empty()) return false;
  clock_type::time_point quiet_since =
      c.served_one ? std::max(c.waiting_since, c.last_taken) : c.head_since;
  if (clock_type::now() - quiet_since < kQuietGrace) return false;
  error_code ec;
  if (c.socket.available(ec) > 0 || ec) return false;
  std::optional<std::size_t> left = unsent(c);
  return left ? *left == 0 : clock_type::now() - c.last_taken >= kDrainTime;
}

connection* oldest_evictable(detail::loop& l) {
  for (connection* c : l.waiting) {
    if (evictable(*c)) return c;
  }
  return nullptr;
}

void evict(server_core& core, detail::loop& l) {
  connection* victim = oldest_evictable(l);
  {
    kv::mutex_lock lock(core.mu);
    if (!victim || core.evictions_wanted == 0) return;
    --core.evictions_wanted;
  }
  core.cap_warning.write("page server: connection cap reached; closing the longest-idle one");
  close_connection(victim->shared_from_this(), ending::abortive);
}

// A loop's answer in a room round; the last one to answer has the oldest offer closed.
void offer(server_core& core, std::size_t which) {
  connection* candidate = oldest_evictable(core.loops[which]);
  std::optional<std::size_t> chosen;
  {
    kv::mutex_lock lock(core.mu);
    room_round& round = core.room;
    if (candidate && (!round.best_loop || candidate->waiting_since < round.best_since)) {
      round.best_loop = which;
      round.best_since = candidate->waiting_since;
    }
    if (++round.answers < kLoopThreads) return;
    chosen = round.best_loop;
    round = room_round{};
  }
  if (chosen) {
    detail::loop& l = core.loops[*chosen];
    asio::post(l.context, [&core, &l] { evict(core, l); });
  }
}

}  // namespace

void admit(const std::shared_ptr<server_core>& core, std::size_t which,
           platform::native_socket socket) {
  detail::loop& l = core->loops[which];
  auto accepted = clock_type::now();
  asio::post(l.context, [core, &l, socket, accepted] {
    tcp::socket peer(l.context);
    error_code ec;
    peer.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(socket), ec);
    if (ec) {
      platform::close_socket(socket);
      connection_gone(*core);
      return;
    }
    // A reset at every close unless a graceful one is chosen: an end of the process, or a
    // connection closed without unsent bytes, leaves no TIME_WAIT on the port.
    peer.set_option(asio::socket_base::linger(true, 0), ec);
    auto c = std::make_shared<connection>(core, l, std::move(peer));
    c->at = l.connections.insert(l.connections.end(), c);
    c->head_since = c->last_taken = accepted;
    if (core->stopped) return close_connection(c, ending::abortive);
    enter(*c, phase::waiting);
    watch(c);
    read_more(c);
  });
}

void ask_for_room(server_core& core) {
  {
    kv::mutex_lock lock(core.mu);
    if (core.room.running) return;
    core.room.running = true;
  }
  for (std::size_t which = 0; which < kLoopThreads; ++which) {
    asio::post(core.loops[which].context, [&core, which] { offer(core, which); });
  }
}

void stop_connections(server_core& core) {
  for (detail::loop& l : core.loops) {
    asio::post(l.context, [&l] {
      std::vector<connection_ptr> all(l.connections.begin(), l.connections.end());
      for (const connection_ptr& c : all) {
        if (c->state == phase::busy) {
          // Its handler's read fails, and its worker hands it back to be closed.
          error_code ignored;
          c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        } else {
          close_connection(c, ending::abortive);
        }
      }
    });
  }
}

void run_loop(const std::shared_ptr<server_core>& core, std::size_t which) {
  for (;;) {
    try {
      core->loops[which].context.run();
      return;
    } catch (...) {
      // A failure inside one completion (out of memory, most likely) leaves the others be.
      core->loop_warning.write("page server: event loop failure; going on");
    }
  }
}

}  // namespace kv::http::detail
