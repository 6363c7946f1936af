#include "http/loops.h"

#include <utility>  // before Boost: asio's awaitable.hpp needs std::exchange

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/workers.h"
#include "platform/limits.h"
#include "platform/log.h"

namespace kv::http::detail {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// After an answer that the server or the handler ends, the server waits this long, from the
// moment the client has taken its last byte, for the client to close first (a browser does, and
// the connection then leaves no TIME_WAIT here); then it sends its own end, which a client reading
// to the end of the stream waits for.
constexpr auto kCloseGrace = std::chrono::milliseconds(20);
// How long a connection is spared from making room at the cap, from its accept, from the last
// byte of its answer or from its request's first byte: a client sends its request right after
// the first two, and the rest of it right after the third.
constexpr auto kQuietGrace = std::chrono::milliseconds(20);
// While answer bytes wait unsent, the loop looks at least this often whether the client takes
// them; sooner when, at the pace it took the last ones, the client will have taken them all.
constexpr auto kProgressCheck = std::chrono::milliseconds(250);
// The first look after an answer whose end waits for its last byte.
constexpr auto kFirstProgressCheck = std::chrono::milliseconds(5);
constexpr std::size_t kReadSize = 65536;
// The most connections one take from a loop's readiness set hands over; more wait for the next.
constexpr std::size_t kReadyTake = 128;
// What a closed connection gives back besides its buffers, about; once this much has been freed
// on a loop, the heap is handed back to the system a moment later (once per burst).
constexpr std::size_t kConnectionCost = 2048;
constexpr std::size_t kTrimAfter = std::size_t{4} << 20;
constexpr auto kTrimDelay = std::chrono::seconds(1);

}  // namespace

enum class phase {
  waiting,  // for the first byte of a request
  head,     // for the rest of a request's head
  body,     // for the rest of its body
  held,     // whole, waiting for queued answers to go out before its handler runs
  busy,     // a handler serves the request; on a worker, the loop leaves the connection alone
  writing,  // the answer goes out
  closing,  // the answer said close: its end is (or is about to be) sent, the client's awaited
  closed,
};

namespace {

// Why a connection ends, and how: graceful keeps what is unsent and leaves the TIME_WAIT to
// whoever closed first; abortive resets, for a connection with nothing left unsent or a client
// that is gone or took nothing for the idle time. reset_when_all_taken resets when the system
// says the client has taken every byte, and closes gracefully where it cannot tell.
enum class ending { graceful, abortive, reset_when_all_taken };

enum class reason {
  client_closed,       // the client's end came
  client_reset,        // its reset, or a failed read
  send_failed,         // the client is gone while bytes were written
  head_timeout,        // the head did not arrive whole within the header-read time
  body_timeout,        // the body stopped coming for the header-read time
  late_behind_answer,  // the same, with answer bytes of the request before still unsent
  idle,                // no next request within the idle time
  stalled_reader,      // took nothing for the idle time while answer bytes waited
  drained,             // took every byte after the server's end, and did not close in time
  room,                // made room at the connection cap
  memory,              // made room in the request budget
  handler_failed,      // the handler threw before it wrote an answer
  stopped,             // server_stop
};

struct reason_entry {
  reason why;
  ending how;
  rate_limited_warning server_core::*warning;  // null: not worth a line of the log
  std::string_view text;
};

constexpr reason_entry kReasons[] = {
    {reason::client_closed, ending::graceful, nullptr, ""},
    {reason::client_reset, ending::abortive, nullptr, ""},
    {reason::send_failed, ending::abortive, nullptr, ""},
    {reason::head_timeout, ending::abortive, nullptr, ""},
    {reason::body_timeout, ending::abortive, nullptr, ""},
    {reason::late_behind_answer, ending::graceful, nullptr, ""},
    {reason::idle, ending::abortive, nullptr, ""},
    {reason::stalled_reader, ending::abortive, nullptr, ""},
    {reason::drained, ending::reset_when_all_taken, nullptr, ""},
    {reason::room, ending::abortive, &server_core::cap_warning,
     "page server: connection cap reached; closing the slowest unfinished request"},
    {reason::memory, ending::abortive, &server_core::memory_warning,
     "page server: request bytes over budget; closing the slowest unfinished request"},
    {reason::handler_failed, ending::abortive, &server_core::loop_warning,
     "page server: a handler failed; its connection ends"},
    {reason::stopped, ending::abortive, nullptr, ""},
};

const reason_entry& entry_of(reason why) {
  for (const reason_entry& entry : kReasons) {
    if (entry.why == why) return entry;
  }
  return kReasons[0];
}

}  // namespace

struct connection : std::enable_shared_from_this<connection> {
  connection(std::shared_ptr<server_core> c, detail::loop& l, tcp::socket s,
             clock_type::time_point accepted_at)
      : core(std::move(c)),
        owner(l),
        socket(std::move(s)),
        timer(l.context),
        guard(l.context.get_executor()),
        stream(core->options.header_limit, core->options.body_limit),
        accepted(accepted_at),
        answer_taken(accepted_at) {}

  std::shared_ptr<server_core> core;
  detail::loop& owner;
  tcp::socket socket;
  asio::steady_timer timer;
  work_guard guard;
  request_stream stream;

  phase state = phase::waiting;  // changed by enter() alone
  bool served_one = false;
  // Waits for input: its loop's readiness set reports it, or (without one) a wait on its socket is
  // out.
  bool reading = false;
  bool in_readiness = false;  // watched by its loop's readiness set
  bool input_ready = false;   // the set reported input that has not all been read yet
  bool input_ended = false;   // it reported the client's end or an error: reads go on to show it
  bool end_sent = false;      // the server has shut its sending side down
  bool answer_ready = false;  // the handler's answer is here
  served outcome = served::broken;  // of the request served last
  std::string_view continue_left;   // of "100 Continue", what the send queue had no room for
  const clock_type::time_point accepted;
  // The current request: when its header-read time began (the accept for the first request,
  // else its first byte), when its last byte came, and how many have come.
  clock_type::time_point request_since;
  clock_type::time_point last_received;
  std::size_t request_received = 0;
  clock_type::time_point waiting_since;  // entered the waiting phase
  // The last moment the client was seen taking answer bytes.
  clock_type::time_point answer_taken;
  clock_type::time_point end_sent_at;
  // What was unsent at the last look, and when that look was.
  std::size_t last_unsent = 0;
  clock_type::time_point looked_at;
  // The bytes of the kept-alive answers written whole since the last look, which none followed;
  // 0 when the last look came after the last answer.
  std::size_t unlooked = 0;
  // What this connection holds of its loop's budgets.
  std::size_t charged_request = 0;
  std::size_t charged_answer = 0;
  // What its answer may hold, and what is set aside for it while its handler runs.
  std::size_t answer_bound = 0;
  std::size_t reserved = 0;
  std::uint64_t deadline_generation = 0;
  // While a wait of the timer is out: when it ends. A later deadline leaves it be (see arm()).
  bool timer_pending = false;
  clock_type::time_point timer_at;
  // Whether the answer being written has needed more than one send.
  bool short_send = false;
  // The answer, owned here: it goes out after the handler has returned and released its locks.
  std::string answer_head;
  shared_body answer_body;  // null when the answer has none
  std::size_t answer_sent = 0;
  // Of the answer, what the worker that made it sent before it handed the connection back.
  std::size_t sent_by_worker = 0;
  std::list<std::shared_ptr<connection>>::iterator at;  // in owner.connections
  std::optional<std::list<connection*>::iterator> unfinished_at;
};

namespace {

using connection_ptr = std::shared_ptr<connection>;

std::string_view body_of(const connection& c) {
  return c.answer_body ? std::string_view(*c.answer_body) : std::string_view();
}

std::optional<std::size_t> unsent(connection& c) {
  return platform::unsent_bytes(static_cast<platform::native_socket>(c.socket.native_handle()));
}

std::size_t request_share(const server_core& core) {
  return core.options.request_budget / kLoopThreads;
}

std::size_t answer_share(const server_core& core) {
  return core.options.answer_budget / kLoopThreads;
}

// Hands the heap back a moment after a loop has freed much, so that memory a burst took returns
// to the system once the burst is over.
void freed(detail::loop& l, std::size_t bytes) {
  l.freed += bytes;
  if (l.freed < kTrimAfter || l.trim_due) return;
  l.trim_due = true;
  auto timer = std::make_shared<asio::steady_timer>(l.context, kTrimDelay);
  timer->async_wait([&l, timer](error_code) {
    l.trim_due = false;
    l.freed = 0;
    platform::release_free_memory();
  });
}

// Brings the loop's request count up to what the connection holds now.
void recharge(connection& c) {
  std::size_t holds = c.state == phase::closed ? 0 : c.stream.held();
  detail::loop& l = c.owner;
  l.request_bytes = l.request_bytes - c.charged_request + holds;
  if (holds < c.charged_request) freed(l, c.charged_request - holds);
  c.charged_request = holds;
}

void resume_held(detail::loop& l);

void note_answer_peak(detail::loop& l) {
  std::size_t holds = l.answer_bytes + l.reserved;
  if (holds > l.answer_peak.load(std::memory_order_relaxed)) {
    l.answer_peak.store(holds, std::memory_order_relaxed);
  }
}

void release_answer(connection& c) {
  std::string().swap(c.answer_head);
  c.answer_body.reset();
  detail::loop& l = c.owner;
  l.answer_bytes -= c.charged_answer;
  freed(l, c.charged_answer);
  c.charged_answer = 0;
  c.answer_ready = false;
  resume_held(l);
}

clock_type::time_point later(clock_type::time_point a, clock_type::time_point b) {
  return std::max(a, b);
}

// When the current phase's time runs out, unsent bytes aside.
clock_type::time_point phase_deadline(const connection& c) {
  const server_options& o = c.core->options;
  switch (c.state) {
    case phase::waiting:
      return c.served_one ? c.answer_taken + o.idle_timeout : c.accepted + o.header_read_timeout;
    case phase::head:
      return c.request_since + o.header_read_timeout;
    case phase::body:
      return c.last_received + o.header_read_timeout;
    case phase::writing:
      return c.answer_taken + o.idle_timeout;
    case phase::closing:
      return c.end_sent ? later(c.end_sent_at, c.answer_taken) + o.drain_time
                        : c.answer_taken + kCloseGrace;
    case phase::held:
    case phase::busy:
    case phase::closed:
      break;
  }
  return clock_type::time_point::max();
}

void on_deadline(const connection_ptr& c);

// A deadline later than the wait already out leaves that wait be: when it ends, on_deadline finds
// the deadline not yet come and arms the rest. So a kept-alive connection's phases, each with a
// later deadline than the one before, move no timer, and the system's timer is set again only
// when a wait ends (about once per header-read time) or a sooner deadline comes.
void arm(const connection_ptr& c, clock_type::time_point at) {
  if (c->timer_pending && c->timer_at <= at) return;
  std::uint64_t generation = ++c->deadline_generation;
  c->timer.expires_at(at);
  c->timer_pending = true;
  c->timer_at = at;
  c->timer.async_wait([c, generation](error_code ec) {
    if (generation != c->deadline_generation) return;  // a sooner wait took its place
    c->timer_pending = false;
    if (ec || c->state == phase::closed) return;
    on_deadline(c);
  });
}

// Only a closed connection's wait is cancelled (it would hold the connection until it ends);
// in a phase without a deadline a wait that ends finds nothing due.
void disarm(connection& c) {
  if (c.state != phase::closed) return;
  ++c.deadline_generation;
  c.timer_pending = false;
  c.timer.cancel();
}

// Arms the phase's deadline, or an earlier look while answer bytes wait; clears it for the
// phases that have none.
void watch(const connection_ptr& c) {
  clock_type::time_point at = phase_deadline(*c);
  if (c->last_unsent > 0) {
    at = std::min(at, clock_type::now() +
                          (c->state == phase::closing ? kFirstProgressCheck : kProgressCheck));
  }
  if (at == clock_type::time_point::max()) return disarm(*c);
  arm(c, at);
}

bool unfinished_phase(phase p) {
  return p == phase::waiting || p == phase::head || p == phase::body;
}

// The one place a connection's phase changes: it keeps the list of unfinished requests in step
// and arms or clears the new phase's deadline. The times the deadline counts from are set first.
void enter(const connection_ptr& c, phase next) {
  detail::loop& l = c->owner;
  // Counted as waiting from its first entry on: a new connection starts out waiting, unlisted.
  const bool was_counted = c->unfinished_at && c->state == phase::waiting;
  const bool counted = next == phase::waiting;
  if (counted != was_counted) {
    std::size_t waiting = l.waiting.load(std::memory_order_relaxed);
    l.waiting.store(counted ? waiting + 1 : waiting - 1, std::memory_order_relaxed);
  }
  bool listed = unfinished_phase(next);
  if (c->unfinished_at && (!listed || next == phase::waiting)) {
    l.unfinished.erase(*c->unfinished_at);
    c->unfinished_at.reset();
  }
  c->state = next;
  if (next == phase::waiting) c->waiting_since = clock_type::now();
  if (listed && !c->unfinished_at) {
    c->unfinished_at = l.unfinished.insert(l.unfinished.end(), c.get());
  }
  if (next == phase::closed) return disarm(*c);
  watch(c);
}

// The one way a connection ends.
void end(const connection_ptr& which, reason why) {
  connection_ptr c = which;  // `which` may be the connection list's own element, erased below
  if (c->state == phase::closed) return;
  const reason_entry& entry = entry_of(why);
  if (entry.warning != nullptr) ((*c->core).*entry.warning).write(entry.text);
  ending how = entry.how;
  if (how == ending::reset_when_all_taken) {
    how = unsent(*c) ? ending::abortive : ending::graceful;
  }
  enter(c, phase::closed);
  detail::loop& l = c->owner;
  if (c->in_readiness) {
    l.readiness->remove(static_cast<platform::native_socket>(c->socket.native_handle()));
    c->in_readiness = false;
  }
  error_code ignored;
  // Accepted sockets linger 0, so a plain close is a reset; graceful closes turn that off.
  if (how == ending::graceful) c->socket.set_option(asio::socket_base::linger(false, 0), ignored);
  c->socket.close(ignored);
  recharge(*c);
  if (c->charged_answer > 0) release_answer(*c);
  l.connections.erase(c->at);
  // A loop without connections waits on nothing, so that it ends once accepting has.
  if (l.connections.empty() && l.readiness_watched) l.readiness_watch.cancel(ignored);
  freed(l, kConnectionCost);
  connection_gone(*c->core);
  c->guard.reset();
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

void send_end(connection& c) {
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.end_sent = true;
  c.end_sent_at = clock_type::now();
}

// The idle, drain and stall times count from the last answer byte the client took, so a slow
// reader is never cut while it reads. Only a client that takes nothing for the idle time while
// bytes wait is dropped with them; every other end is a reset of a connection with nothing left
// unsent. Where the system cannot tell what is unsent (Windows before 10 1703, Wine), the last
// write's completion stands for the last byte taken.
void on_deadline(const connection_ptr& c) {
  auto now = clock_type::now();
  std::optional<std::size_t> left = unsent(*c);
  std::size_t taken = 0;
  clock_type::duration since = now - c->looked_at;
  if (left) {
    if (c->unlooked > 0) {
      // Answers went out whole since the last look, with none after them. Fewer bytes left
      // than they held: the client has taken some meanwhile, when is not known, so the time it
      // may take nothing counts from now. As many: it has taken none since they were written.
      if (*left > 0 && *left < c->unlooked) c->answer_taken = now;
      c->unlooked = 0;
    } else if (*left < c->last_unsent) {
      taken = c->last_unsent - *left;
      c->answer_taken = now;
    }
    c->last_unsent = *left;
    c->looked_at = now;
  }
  bool expired = now >= phase_deadline(*c);
  if (left && *left > 0) {
    // One whose handler runs is dropped once it has returned: till then its worker may be
    // sending on the socket.
    if (now - c->answer_taken >= c->core->options.idle_timeout && c->state != phase::busy) {
      return end(c, reason::stalled_reader);
    }
    if (expired && (c->state == phase::head || c->state == phase::body)) {
      return end(c, reason::late_behind_answer);
    }
    return arm(c, now + next_look(*left, taken, since));
  }
  if (!expired) return watch(c);
  switch (c->state) {
    case phase::closing:
      if (c->end_sent) return end(c, reason::drained);
      // What the client still sends is read and dropped, so that unread input never turns the
      // close into a reset.
      send_end(*c);
      return watch(c);
    case phase::waiting:
      return end(c, c->served_one ? reason::idle : reason::head_timeout);
    case phase::head:
      return end(c, reason::head_timeout);
    case phase::body:
      return end(c, reason::body_timeout);
    case phase::writing:
      return end(c, reason::stalled_reader);
    case phase::held:
    case phase::busy:
    case phase::closed:
      break;
  }
}

void process_input(const connection_ptr& c);
void on_readable(const connection_ptr& c);
void start_write(const connection_ptr& c);

void read_more(const connection_ptr& c) {
  if (c->reading) return;
  c->reading = true;
  if (c->in_readiness) {
    // The set reports the next bytes. Those it reported already are read after the work at hand,
    // so that a stream of full reads does not nest.
    if (c->input_ready) {
      asio::post(c->owner.context, [c] {
        if (!c->reading || c->state == phase::closed) return;
        c->reading = false;
        on_readable(c);
      });
    }
    return;
  }
  c->socket.async_wait(tcp::socket::wait_read, [c](error_code ec) {
    c->reading = false;
    if (c->state == phase::closed) return;
    if (ec) return end(c, reason::client_reset);
    on_readable(c);
  });
}

void watch_readiness(detail::loop& l);

// Hands what the loop's readiness set reports to the connections: one that waits for input reads
// it now, the others keep it for their next read_more.
void take_ready(detail::loop& l) {
  std::array<platform::readiness_news, kReadyTake> news;
  std::size_t count = l.readiness->take(news);
  // Every key becomes its connection before any of them reads, for a read may end others (a
  // removed socket is never reported again, so each key's connection is alive here).
  for (std::size_t i = 0; i < count; ++i) {
    auto* c = reinterpret_cast<connection*>(static_cast<std::uintptr_t>(news[i].key));
    c->input_ready = true;
    if (news[i].ended) c->input_ended = true;
    if (!c->reading) continue;
    c->reading = false;
    l.ready.push_back(c->shared_from_this());
  }
  for (const connection_ptr& c : l.ready) {
    if (c->state != phase::closed) on_readable(c);
  }
  l.ready.clear();
  if (count == news.size()) {
    asio::post(l.context, [&l] { take_ready(l); });
    return;
  }
  watch_readiness(l);
}

// One wait on the set stands for every connection of the loop; asio re-arms the descriptor at
// each wait, so a report that came meanwhile is not lost.
void watch_readiness(detail::loop& l) {
  if (!l.readiness || l.readiness_watched || l.connections.empty()) return;
  l.readiness_watch.async_wait(tcp::socket::wait_read, [&l](error_code) {
    // Cancelled when the last connection went: a newcomer since then is taken all the same.
    l.readiness_watched = false;
    take_ready(l);
  });
  l.readiness_watched = true;
}

// Which unfinished requests may make room.
enum class candidates {
  any,      // connections waiting for a request, then those that have sent part of one
  partial,  // only the ones that have sent part of one (they hold request bytes)
};

// The slowest connection of the loop whose request has not fully arrived and that may make room:
// nothing of its answers unsent, and (`at_the_cap`) nothing arrived unread and past its grace.
room_pick slowest(detail::loop& l, candidates kind, bool at_the_cap) {
  auto now = clock_type::now();
  room_pick best;
  for (connection* c : l.unfinished) {
    room_pick here{c, c->state == phase::waiting, 0, {}};
    if (kind == candidates::partial && here.silent) continue;
    here.since = here.silent
                     ? (c->served_one ? later(c->waiting_since, c->answer_taken) : c->accepted)
                     : c->request_since;
    if (at_the_cap && now - here.since < kQuietGrace) continue;
    if (!here.silent) {
      std::chrono::duration<double> age =
          later(now, here.since + std::chrono::milliseconds(1)) - here.since;
      here.rate = static_cast<double>(c->request_received) / age.count();
    }
    if (!here.slower_than(best)) continue;
    error_code ec;
    if (at_the_cap && (c->socket.available(ec) > 0 || ec)) continue;
    std::optional<std::size_t> left = unsent(*c);
    if (left ? *left > 0 : now - c->answer_taken < kDrainTime) continue;
    best = here;
  }
  return best;
}

// Over the loop's share of the request budget the slowest unfinished requests are closed, the
// one just read included, until the share holds again.
void keep_request_budget(detail::loop& l, server_core& core) {
  while (l.request_bytes > request_share(core)) {
    room_pick victim = slowest(l, candidates::partial, false);
    if (victim.c == nullptr) return;
    end(victim.c->shared_from_this(), reason::memory);
  }
}

void on_readable(const connection_ptr& c) {
  detail::loop& l = c->owner;
  if (!l.read_buffer) l.read_buffer.reset(new char[kReadSize]);
  error_code ec;
  std::size_t n = c->socket.read_some(asio::buffer(l.read_buffer.get(), kReadSize), ec);
  // A short read took all there was: what comes after it, the set reports. Not so an end, which
  // may have come with the bytes just read and is reported no more.
  if (ec || (n < kReadSize && !c->input_ended)) c->input_ready = false;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return read_more(c);
  // The client closed first: closing now leaves no TIME_WAIT here, and what is still unsent goes
  // out before the server's own end.
  if (ec == asio::error::eof) return end(c, reason::client_closed);
  if (ec) return end(c, reason::client_reset);          // a reset: nothing to keep
  if (c->state == phase::closing) return read_more(c);  // drained and dropped
  auto now = clock_type::now();
  if (c->state == phase::waiting) {
    // A later request's header-read time runs from its first byte; the first one's from the
    // accept.
    c->request_since = c->served_one ? now : c->accepted;
    c->request_received = 0;
    enter(c, phase::head);
  }
  c->stream.input().append(l.read_buffer.get(), n);
  c->request_received += n;
  c->last_received = now;
  recharge(*c);
  keep_request_budget(l, *c->core);
  if (c->state == phase::closed) return;
  process_input(c);
}

// The connection as the request logic sees it while a handler runs: the answer is kept for the
// loop to write.
class kept_answer : public wire {
 public:
  explicit kept_answer(connection& c) : c_(c) {}

  bool send(std::string head, shared_body body) override {
    c_.answer_head = std::move(head);
    c_.answer_body = std::move(body);
    c_.answer_ready = true;
    return true;
  }

 private:
  connection& c_;
};

void serve_request(connection& c) {
  c.outcome = served::broken;
  if (const handler* handle = begin_request(*c.core, c.owner)) {
    try {
      kept_answer io(c);
      c.outcome = c.stream.serve(io, *handle);
    } catch (...) {
      // A failing handler ends its own connection only, after the answer it wrote, if any.
      c.outcome = c.answer_ready ? served::close : served::broken;
    }
    request_done(*c.core, c.owner);
  }
}

void finish(const connection_ptr& c) {
  detail::loop& l = c->owner;
  // The answer is here: its real size, counted when it is queued, replaces what was set aside.
  l.reserved -= c->reserved;
  c->reserved = 0;
  if (c->state != phase::closed) {
    c->served_one = true;
    recharge(*c);
    if (c->core->stopped) {
      end(c, reason::stopped);
    } else if (c->outcome == served::broken) {
      end(c, reason::handler_failed);
    } else {
      start_write(c);
    }
  }
  resume_held(l);
}

void retry_workers(const std::shared_ptr<server_core>& core, detail::loop& l,
                   std::chrono::milliseconds backoff) {
  core->thread_warning.write("page server: no thread for a request; retrying");
  l.retrying_workers = true;
  auto timer = std::make_shared<asio::steady_timer>(l.context, backoff);
  timer->async_wait([core, &l, timer, backoff](error_code) {
    l.retrying_workers = false;
    if (!core->workers->grow()) retry_workers(core, l, longer(backoff));
  });
}

// A worker sends what it can of the answer it made at once, while the answer's bytes are in its
// core's cache: the loop's thread, on another core, would read a large body from memory. The loop
// sends the rest. Until the worker hands the connection back, nothing on the loop uses or closes
// its socket.
void send_from_worker(connection& c) {
  if (!c.answer_ready || c.outcome == served::broken || !c.continue_left.empty() ||
      c.core->stopped) {
    return;
  }
  std::string_view body = body_of(c);
  std::array<asio::const_buffer, 2> parts{asio::buffer(c.answer_head),
                                          asio::buffer(body.data(), body.size())};
  error_code ec;
  std::size_t sent = c.socket.write_some(parts, ec);
  // A failure is the loop's to meet again, and to end the connection for.
  c.sent_by_worker = ec ? 0 : sent;
}

// Requests the handler says never block are served on the loop at once; the others on a worker.
void run_request(const connection_ptr& c) {
  enter(c, phase::busy);
  detail::loop& l = c->owner;
  c->reserved = c->answer_bound;
  l.reserved += c->reserved;
  note_answer_peak(l);
  server_core& core = *c->core;
  const server_options& o = core.options;
  if (o.may_block && !o.may_block(c->stream.pending())) {
    serve_request(*c);
    return finish(c);
  }
  bool started = core.workers->submit([c] {
    serve_request(*c);
    send_from_worker(*c);
    asio::post(c->owner.context, [c] { finish(c); });
  });
  if (!started && !c->owner.retrying_workers) retry_workers(c->core, c->owner, kFirstBackoff);
}

// Whether an answer of at most `bound` bytes fits in the loop's share of the answer budget beside
// the answers queued and those set aside; one that passes the share alone fits an empty loop.
bool answer_fits(const detail::loop& l, const server_core& core, std::size_t bound) {
  std::size_t holds = l.answer_bytes + l.reserved;
  return holds == 0 || (holds <= answer_share(core) && bound <= answer_share(core) - holds);
}

// A whole request whose answer does not fit waits, behind any that already wait, until answers
// queued before it have gone out.
void dispatch(const connection_ptr& c) {
  detail::loop& l = c->owner;
  const server_options& o = c->core->options;
  c->answer_bound = o.answer_bound ? o.answer_bound(c->stream.pending()) : kDefaultAnswerBound;
  if (!l.held.empty() || !answer_fits(l, *c->core, c->answer_bound)) {
    enter(c, phase::held);
    l.held.push_back(c);
    return;
  }
  run_request(c);
}

void resume_held(detail::loop& l) {
  while (!l.held.empty()) {
    connection_ptr next = l.held.front().lock();
    if (next && next->state == phase::held) {
      if (!answer_fits(l, *next->core, next->answer_bound)) return;
      l.held.pop_front();
      run_request(next);
    } else {
      l.held.pop_front();
    }
  }
}

void refuse(const connection_ptr& c, int status, std::string_view text) {
  c->answer_head = refusal(status, text);
  c->answer_body.reset();
  c->outcome = served::close;
  start_write(c);
}

// "100 Continue" goes into the send queue at once, which is empty or nearly so; what finds no
// room there goes out before the answer.
void send_continue(connection& c) {
  error_code ec;
  std::size_t n = c.socket.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
  c.continue_left = kContinue.substr(ec ? 0 : n);
}

void process_input(const connection_ptr& c) {
  if (c->state == phase::head) {
    switch (c->stream.parse_head()) {
      case head_state::incomplete:
        recharge(*c);
        return read_more(c);
      case head_state::too_large:
        return refuse(c, 431, "431 Request Header Fields Too Large");
      case head_state::malformed:
        return refuse(c, 400, "400 Bad Request");
      case head_state::ready:
        c->last_received = clock_type::now();
        enter(c, phase::body);
        if (c->stream.expects_continue()) send_continue(*c);
        break;
    }
  }
  body_state body = c->stream.parse_body();
  recharge(*c);
  switch (body) {
    case body_state::incomplete:
      return read_more(c);
    case body_state::malformed:
      return refuse(c, 400, "400 Bad Request");
    case body_state::complete:
    case body_state::too_large:
      return dispatch(c);
  }
}

void written(const connection_ptr& c) {
  std::size_t bytes = c->charged_answer;
  release_answer(*c);
  auto now = clock_type::now();
  c->answer_taken = now;
  if (c->outcome == served::keep_alive && !c->short_send && c->last_unsent == 0) {
    // All of it went in one send into a queue that was empty at the last look: what is still
    // unsent is looked at when a deadline comes, not after every answer.
    c->unlooked += bytes;
  } else {
    c->looked_at = now;
    c->last_unsent = unsent(*c).value_or(0);
    c->unlooked = 0;
  }
  if (c->outcome == served::client_close) {
    // The client asked for the end and waits for it.
    send_end(*c);
    enter(c, phase::closing);
    return read_more(c);
  }
  if (c->outcome == served::close) {
    enter(c, phase::closing);
    return read_more(c);
  }
  if (!c->stream.input().empty()) {
    // The next request is here already (pipelined).
    c->request_since = c->last_received = now;
    c->request_received = c->stream.input().size();
    enter(c, phase::head);
    return process_input(c);
  }
  enter(c, phase::waiting);
  read_more(c);
}

void write_more(const connection_ptr& c) {
  std::size_t sent = c->answer_sent;
  std::size_t head = c->answer_head.size();
  std::string_view body = body_of(*c);
  std::size_t body_sent = sent > head ? sent - head : 0;
  std::array<asio::const_buffer, 2> parts{
      asio::buffer(c->answer_head.data() + std::min(sent, head), head - std::min(sent, head)),
      asio::buffer(body.data() + body_sent, body.size() - body_sent)};
  c->socket.async_write_some(parts, [c](error_code ec, std::size_t n) {
    if (c->state == phase::closed) return;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      c->short_send = true;
      return write_more(c);
    }
    if (ec) return end(c, reason::send_failed);  // the client is gone
    c->answer_sent += n;
    c->answer_taken = clock_type::now();
    if (c->answer_sent < c->answer_head.size() + body_of(*c).size()) {
      c->short_send = true;
      return write_more(c);
    }
    written(c);
  });
}

void start_write(const connection_ptr& c) {
  if (!c->continue_left.empty()) {
    c->answer_head.insert(0, c->continue_left);
    c->continue_left = {};
  }
  detail::loop& l = c->owner;
  c->charged_answer = c->answer_head.size() + body_of(*c).size();
  l.answer_bytes += c->charged_answer;
  note_answer_peak(l);
  c->answer_sent = std::exchange(c->sent_by_worker, 0);
  c->short_send = c->answer_sent > 0 && c->answer_sent < c->charged_answer;
  c->answer_taken = clock_type::now();
  enter(c, phase::writing);
  if (c->answer_sent == c->charged_answer) return written(c);
  write_more(c);
}

}  // namespace

void open_readiness(detail::loop& l, platform::system& os) {
  l.readiness = os.open_readiness_set();
  if (!l.readiness) return;
  error_code ec;
  l.readiness_watch.assign(
      tcp::v4(), static_cast<tcp::socket::native_handle_type>(l.readiness->descriptor()), ec);
  if (ec) l.readiness.reset();
  // Taking from the set allocates nothing, so no report is lost to a failed allocation.
  l.ready.reserve(kReadyTake);
}

loop::loop() = default;

loop::~loop() {
  // The set closes its descriptor itself.
  error_code ignored;
  if (readiness_watch.is_open()) readiness_watch.release(ignored);
}

room_pick slowest_for_room(detail::loop& l) {
  return slowest(l, candidates::any, true);
}

void close_for_room(server_core& core, std::size_t which) {
  room_pick victim = slowest_for_room(core.loops[which]);
  if (victim.c == nullptr) return;
  {
    kv::mutex_lock lock(core.mu);
    if (core.evictions_wanted == 0) return;
    --core.evictions_wanted;
  }
  end(victim.c->shared_from_this(), reason::room);
}

void admit(const std::shared_ptr<server_core>& core, std::size_t which,
           platform::native_socket socket) {
  detail::loop& l = core->loops[which];
  auto accepted = clock_type::now();
  asio::post(l.context, [core, &l, socket, accepted] {
    tcp::socket peer(l.context);
    error_code ec;
    peer.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(socket), ec);
    if (!ec) peer.non_blocking(true, ec);
    if (ec) {
      if (peer.is_open()) {
        peer.close(ec);
      } else {
        platform::close_socket(socket);
      }
      connection_gone(*core);
      return;
    }
    // A reset at every close unless a graceful one is chosen: an end of the process, or a
    // connection closed without unsent bytes, leaves no TIME_WAIT on the port.
    peer.set_option(asio::socket_base::linger(true, 0), ec);
    auto c = std::make_shared<connection>(core, l, std::move(peer), accepted);
    c->at = l.connections.insert(l.connections.end(), c);
    if (core->stopped) return end(c, reason::stopped);
    if (l.readiness) {
      c->in_readiness = l.readiness->add(socket, reinterpret_cast<std::uintptr_t>(c.get()));
      watch_readiness(l);
    }
    enter(c, phase::waiting);
    read_more(c);
  });
}

void stop_connections(server_core& core) {
  for (detail::loop& l : core.loops) {
    asio::post(l.context, [&l] {
      std::vector<connection_ptr> all(l.connections.begin(), l.connections.end());
      for (const connection_ptr& c : all) {
        // One being served ends when its handler has returned.
        if (c->state != phase::busy) end(c, reason::stopped);
      }
    });
  }
}

void run_loop(const std::shared_ptr<server_core>& core, std::size_t which) {
  detail::loop& l = core->loops[which];
  for (;;) {
    try {
      // Again after a failure: the wait on the readiness set stands for all the loop's
      // connections.
      watch_readiness(l);
      l.context.run();
      return;
    } catch (...) {
      // A failure inside one completion (out of memory, most likely) leaves the others be.
      core->loop_warning.write("page server: event loop failure; going on");
      l.ready.clear();
    }
  }
}

}  // namespace kv::http::detail
