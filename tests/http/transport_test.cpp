// How the page server transport ends connections and shares its threads, against real loopback
// connections: no answer byte lost to a slow reader, the cap never cutting a request that has
// arrived, blocking requests kept off the event loops, and the server's own failures.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/workers.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "support/faulty_system.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test::request_bytes;

// A client socket without any library, with a receive buffer of the size asked (0: the
// system's), so that a test can read as slowly as it likes.
class raw_client {
 public:
  explicit raw_client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (!test::connect_loopback(fd_, port)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~raw_client() {
    if (fd_ >= 0) ::close(fd_);
  }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  enum class end { none, orderly, reset, timeout };
  struct reading {
    std::string bytes;
    end how = end::none;
  };

  // Reads up to `chunk` bytes at a time, pausing `pause` after each read, until `want` bytes
  // have come, the stream ends, or nothing came for `quiet`.
  reading read(std::size_t want, std::size_t chunk, std::chrono::milliseconds pause,
               std::chrono::milliseconds quiet = 5s) {
    reading out;
    std::vector<char> buffer(chunk);
    while (out.bytes.size() < want) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) {
        out.how = end::timeout;
        return out;
      }
      ssize_t n = ::recv(fd_, buffer.data(), std::min(chunk, want - out.bytes.size()), 0);
      if (n > 0 && pause.count() == 0 && static_cast<std::size_t>(n) < chunk) {
        out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
        return out;  // what was there; read_until asks for more
      }
      if (n == 0) {
        out.how = end::orderly;
        return out;
      }
      if (n < 0) {
        out.how = errno == ECONNRESET ? end::reset : end::timeout;
        return out;
      }
      out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return out;
  }

  // Reads until what came ends with `suffix`, the stream ends, or nothing came for `quiet`.
  reading read_until(std::string_view suffix, std::chrono::milliseconds quiet = 5s) {
    reading out;
    while (!out.bytes.ends_with(suffix)) {
      reading more = read(1 << 16, 1 << 16, 0ms, quiet);
      out.bytes += more.bytes;
      if (more.how != end::none && !out.bytes.ends_with(suffix)) {
        out.how = more.how;
        return out;
      }
    }
    return out;
  }

  // How the stream goes on after what was read: its end, or more bytes, within `wait`.
  end next(std::chrono::milliseconds wait) {
    reading rest = read(1, 1, 0ms, wait);
    return rest.bytes.empty() ? rest.how : end::none;
  }

  // Whether the server's reset has come within `wait`, seen without reading what came before it.
  bool reset_within(std::chrono::milliseconds wait) {
    pollfd entry{fd_, 0, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0 &&
           (entry.revents & (POLLERR | POLLHUP)) != 0;
  }

  // Ends the sending side: the server sees the end after what was sent.
  void finish() { ::shutdown(fd_, SHUT_WR); }

  // Closes abortively: the server sees a reset.
  void reset() {
    linger off{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The size of an answer with a body of `body` bytes, from its head in `bytes`.
std::size_t answer_size(const std::string& bytes, std::size_t body) {
  std::size_t head_end = bytes.find("\r\n\r\n");
  return head_end == std::string::npos ? 0 : head_end + 4 + body;
}

http::server_options idle_after(std::chrono::milliseconds idle) {
  http::server_options options;
  options.idle_timeout = idle;
  return options;
}

// A reader much slower than the idle time allows for the whole answer gets all of it, and after
// an answer that ends the connection an orderly end at once; a kept-alive connection goes on.
TEST(PageServer, SlowReaderGetsWholeAnswer) {
  const std::string big(3 << 20, 'x');
  test::test_server server(
      [&](http::response& w, http::request& r) {
        if (r.path == "/close") w.header().set("Connection", "close");
        w.write(200, r.path == "/small" ? "small" : big);
      },
      idle_after(300ms));
  struct slow_case {
    std::string path;
    bool ends;
  };
  for (const slow_case& entry : {slow_case{"/close", true}, slow_case{"/kept", false}}) {
    SCOPED_TRACE(entry.path);
    raw_client c(server.port(), 32 * 1024);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(request_bytes("GET", entry.path)));
    auto start = clock_type::now();
    // About 1.5 MB/s: two seconds for the answer, several idle times.
    auto first = c.read(1024, 1024, 0ms);
    std::size_t whole = answer_size(first.bytes, big.size());
    ASSERT_GT(whole, 0u);
    auto rest = c.read(whole - first.bytes.size(), 32 * 1024, 20ms);
    EXPECT_EQ(first.bytes.size() + rest.bytes.size(), whole);
    EXPECT_EQ(rest.how, raw_client::end::none);
    EXPECT_GT(clock_type::now() - start, 900ms) << "the reader was not slow";
    if (entry.ends) {
      // The end follows the last byte at once (the server's 20 ms for the client to close
      // first), however slowly the client read.
      auto read_all = clock_type::now();
      EXPECT_EQ(c.next(1s), raw_client::end::orderly);
      EXPECT_LT(clock_type::now() - read_all, 150ms) << "the end came late";
    } else {
      ASSERT_TRUE(c.send(request_bytes("GET", "/small")));
      auto again = c.read_until("small", 2s);
      EXPECT_TRUE(again.bytes.ends_with("\r\n\r\nsmall")) << again.bytes;
    }
  }
}

// Kept-alive answers that each went whole into the send queue are not looked after one by one:
// what a slow reader leaves unsent is seen at the next deadline, and a client that keeps taking
// bytes is never cut, however many such answers wait; one that takes nothing is, after the idle
// time.
TEST(PageServer, PipelinedAnswersToASlowReaderAllArriveAndAStalledOneIsDropped) {
  const std::string answer(16 * 1024, 'a');
  test::test_server server([&](http::response& w, http::request&) { w.write(200, answer); },
                           idle_after(300ms));
  std::string requests;
  for (int i = 0; i < 96; ++i) requests += request_bytes("GET", "/");
  {
    raw_client c(server.port(), 16 * 1024);
    ASSERT_TRUE(c.send(requests));
    auto first = c.read(1024, 1024, 0ms);
    std::size_t each = answer_size(first.bytes, answer.size());
    ASSERT_GT(each, 0u);
    auto start = clock_type::now();
    // About 800 KB/s: two seconds for 1.5 MB, several idle times.
    auto rest = c.read(96 * each - first.bytes.size(), 16 * 1024, 20ms);
    EXPECT_EQ(first.bytes.size() + rest.bytes.size(), 96 * each);
    EXPECT_EQ(rest.how, raw_client::end::none);
    EXPECT_GT(clock_type::now() - start, 900ms) << "the reader was not slow";
  }
  raw_client stalled(server.port(), 16 * 1024);
  ASSERT_TRUE(stalled.send(requests));
  // Taking nothing for several idle times is what is tested.
  std::this_thread::sleep_for(1500ms);
  auto got = stalled.read(96 * (answer.size() + 4096), 1 << 16, 1ms, 2s);
  EXPECT_LT(got.bytes.size(), 96 * answer.size());
  EXPECT_EQ(got.how, raw_client::end::reset);
}

// The one case where queued answer bytes are thrown away: a client that takes nothing for the
// idle time while they wait.
TEST(PageServer, StalledReaderIsDroppedAfterTheIdleTime) {
  const std::string big(8 << 20, 'x');
  test::test_server server([&](http::response& w, http::request&) { w.write(200, big); },
                           idle_after(300ms));
  raw_client c(server.port(), 32 * 1024);
  ASSERT_TRUE(c.send(request_bytes("GET", "/")));
  // Taking nothing for several idle times is what is tested.
  std::this_thread::sleep_for(1500ms);
  auto got = c.read(big.size() + 4096, 1 << 16, 1ms, 2s);
  EXPECT_LT(got.bytes.size(), big.size());
  EXPECT_EQ(got.how, raw_client::end::reset);
}

// A client that takes nothing while its next request's handler runs past the idle time is dropped
// once that handler has returned, not while it runs (its worker may be sending on the socket).
TEST(PageServer, AStalledReaderIsDroppedOnlyOnceItsHandlerHasReturned) {
  // Small enough to go whole into the send queue behind the client's closed window, so that the
  // next request is served while the answer's bytes wait unsent.
  const std::string answer(12 * 1024, 'a');
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::test_server server(
      [&](http::response& w, http::request& r) {
        if (r.path == "/hold") {
          held.set_value();
          released.wait_for(20s);
        }
        w.write(200, answer);
      },
      idle_after(300ms));
  raw_client c(server.port(), 4 * 1024);
  ASSERT_TRUE(c.send(request_bytes("GET", "/first") + request_bytes("GET", "/hold")));
  ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
  // Several idle times, with answer bytes unsent all along, is what is tested.
  EXPECT_FALSE(c.reset_within(1500ms)) << "dropped while its handler ran";
  release.set_value();
  EXPECT_TRUE(c.reset_within(5s));
}

// A handler's locks are released when its answer is made: the transport writes it, so a client
// that stops reading holds no lock of the handler's.
TEST(PageServer, StalledReaderHoldsNoLockOfItsHandler) {
  const std::string big(6 << 20, 'x');
  std::mutex world_lock;
  std::promise<void> evidence_begun;
  test::test_server server([&](http::response& w, http::request& r) {
    std::lock_guard hold(world_lock);
    if (r.path == "/evidence") evidence_begun.set_value();
    w.write(200, r.path == "/evidence" ? std::string_view(big) : std::string_view("page"));
  });
  raw_client stalled(server.port(), 32 * 1024);
  ASSERT_TRUE(stalled.send(request_bytes("GET", "/evidence")));
  ASSERT_EQ(evidence_begun.get_future().wait_for(10s), std::future_status::ready);
  auto other = test::exchange(server.port(), request_bytes("GET", "/page"), 5s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "page");
}

// Blocks requests to /slow until released; counts them.
struct gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> waiting{0};

  void pass() {
    ++waiting;
    opened.wait_for(20s);
  }
  bool reached(int count) {
    for (int i = 0; i < 1000 && waiting < count; ++i) std::this_thread::sleep_for(10ms);
    return waiting >= count;
  }
};

// With every place at the cap busy, newcomers wait in the listening queue and are served once
// places free up: none is reset unanswered.
TEST(PageServer, CapKeepsNewcomersQueuedAndAnswersThemAll) {
  gate slow;
  http::server_options options;
  options.max_connections = 8;
  test::test_server server(
      [&](http::response& w, http::request& r) {
        if (r.path == "/slow") slow.pass();
        w.write(200, r.path);
      },
      options);
  std::vector<std::unique_ptr<raw_client>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(busy.back()->send(request_bytes("GET", "/slow")));
  }
  ASSERT_TRUE(slow.reached(8));
  std::vector<std::unique_ptr<raw_client>> newcomers;
  for (int i = 0; i < 20; ++i) {
    newcomers.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(newcomers.back()->connected()) << i;
    ASSERT_TRUE(newcomers.back()->send(request_bytes("GET", "/new/" + std::to_string(i))));
  }
  // Newcomers left waiting at the cap for a while must not be reset meanwhile.
  std::this_thread::sleep_for(200ms);
  slow.open.set_value();
  for (int i = 0; i < 8; ++i) {
    auto reply = busy[i]->read_until("/slow");
    EXPECT_TRUE(reply.bytes.ends_with("/slow")) << i << ": " << reply.bytes;
  }
  for (int i = 0; i < 20; ++i) {
    auto reply = newcomers[i]->read_until("/new/" + std::to_string(i));
    EXPECT_TRUE(reply.bytes.ends_with("/new/" + std::to_string(i)))
        << i << " ended " << static_cast<int>(reply.how);
  }
}

// At the cap, a kept-alive client that asks again a moment after each answer keeps its
// connection: only connections silent for a while make room for the newcomers, each of which is
// answered in turn.
TEST(PageServer, CapSparesAClientThatAsksAgainAtOnce) {
  http::server_options options;
  options.max_connections = 2;
  test::test_server server([](http::response& w, http::request& r) { w.write(200, r.path); },
                           options);
  raw_client prompt(server.port());
  raw_client silent(server.port());
  for (raw_client* client : {&prompt, &silent}) {
    ASSERT_TRUE(client->send(request_bytes("GET", "/first")));
    ASSERT_TRUE(client->read_until("/first").bytes.ends_with("/first"));
  }
  std::vector<std::unique_ptr<raw_client>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(newcomers.back()->send(request_bytes("GET", "/new/" + std::to_string(i))));
  }
  std::future<void> answered_in_turn = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4; ++i) {
      auto reply = newcomers[i]->read_until("/new/" + std::to_string(i), 10s);
      EXPECT_TRUE(reply.bytes.ends_with("/new/" + std::to_string(i)))
          << i << " ended " << static_cast<int>(reply.how);
    }
  });
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(2ms);
    std::string path = "/again/" + std::to_string(i);
    ASSERT_TRUE(prompt.send(request_bytes("GET", path))) << i;
    auto reply = prompt.read_until(path);
    ASSERT_TRUE(reply.bytes.ends_with(path)) << i << " ended " << static_cast<int>(reply.how);
  }
  answered_in_turn.get();
}

// Requests the server is told never block run on the event loops' threads (two), the others on
// workers; a blocked one holds up none of the others.
TEST(PageServer, BlockingRequestsRunOnWorkersAndTheRestOnTheLoops) {
  gate slow;
  std::mutex ids_lock;
  std::set<std::thread::id> fast_threads, slow_threads;
  http::server_options options;
  options.may_block = [](const http::request& r) { return r.path == "/slow"; };
  test::test_server server(
      [&](http::response& w, http::request& r) {
        {
          std::lock_guard hold(ids_lock);
          (r.path == "/slow" ? slow_threads : fast_threads).insert(std::this_thread::get_id());
        }
        if (r.path == "/slow") slow.pass();
        w.write(200, r.path);
      },
      options);
  std::vector<std::unique_ptr<test::connection>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<test::connection>(server.port()));
    ASSERT_TRUE(blocked.back()->send(request_bytes("GET", "/slow")));
  }
  ASSERT_TRUE(slow.reached(3));
  for (int c = 0; c < 4; ++c) {
    test::connection fast(server.port());
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(fast.send(request_bytes("GET", "/fast")));
      auto reply = fast.receive(5s);
      ASSERT_TRUE(reply) << c << "/" << i;
      EXPECT_EQ(reply->body, "/fast");
    }
  }
  slow.open.set_value();
  for (auto& c : blocked) EXPECT_TRUE(c->receive(5s));
  std::lock_guard hold(ids_lock);
  EXPECT_LE(fast_threads.size(), 2u);
  EXPECT_EQ(slow_threads.size(), 3u);
  for (const auto& id : slow_threads) EXPECT_EQ(fast_threads.count(id), 0u);
}

// A chunked body whose chunk header comes in two reads is read whole.
TEST(PageServer, ChunkHeaderSplitAcrossReadsIsRead) {
  test::test_server server([](http::response& w, http::request& r) {
    http::body_result body = r.read_body(64);
    w.write(200, body.ok() ? "ok:" + body.bytes : "failed");
  });
  const std::string head =
      "POST /read HTTP/1.1\r\nHost: 127.0.0.1:39765\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  for (std::size_t split : {1u, 2u, 10u, 12u, 13u, 14u}) {
    SCOPED_TRACE(split);
    test::connection c(server.port());
    ASSERT_TRUE(c.send(head + body.substr(0, split)));
    // A pause between the writes so the split is likely to reach the server in two reads.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send(body.substr(split)));
    auto reply = c.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok:hello0123456789abcdef");
  }
}

// The two ways a loop waits for input: its readiness set (Linux), or each socket on its own (as on
// Windows, or where the system could not give a set).
enum class input_wait { readiness_set, each_socket };

class PageServerInput : public ::testing::TestWithParam<input_wait> {
 protected:
  PageServerInput() {
    if (GetParam() == input_wait::each_socket) {
      os_.fail(platform::operation::open_readiness_set, 1, std::errc::too_many_files_open,
               static_cast<int>(http::kEventLoops));
    }
  }
  test::faulty_system os_;
};

// Every way a request can arrive is served alike, whichever way its loop waits: one after
// another, pipelined, a body of many full reads, a head in pieces, the next request while the
// answer to the one before is being made, and the client's end right after its request.
TEST_P(PageServerInput, ServesEveryWayARequestArrives) {
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  test::test_server server(os_, [&](http::response& w, http::request& r) {
    if (r.path == "/hold") {
      std::unique_lock lock(mu);
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return released; });
    }
    http::body_result body = r.read_body(1 << 20);
    w.write(200, "[" + r.path + " " + std::to_string(body.bytes.size()) + "]");
  });
  const std::string big_body(300000, 'b');
  struct case_row {
    const char* name;
    std::function<void(raw_client&)> send;
    std::string answers;  // the answers' bodies, in order
    bool ends = false;    // the server ends the connection after them
  };
  const std::vector<case_row> rows = {
      {"one after another",
       [](raw_client& c) {
         for (const char* path : {"/1", "/2", "/3"}) {
           ASSERT_TRUE(c.send(request_bytes("GET", path)));
           std::string body = std::string("[") + path + " 0]";
           ASSERT_TRUE(c.read_until(body).bytes.ends_with(body));
         }
       },
       ""},
      {"pipelined",
       [](raw_client& c) {
         ASSERT_TRUE(c.send(request_bytes("GET", "/1") + request_bytes("GET", "/2") +
                            request_bytes("GET", "/3")));
       },
       "[/1 0][/2 0][/3 0]"},
      {"a body of many full reads",
       [&](raw_client& c) {
         ASSERT_TRUE(
             c.send(request_bytes("POST", "/big", {}, big_body) + request_bytes("GET", "/after")));
       },
       "[/big 300000][/after 0]"},
      {"a head in pieces",
       [](raw_client& c) {
         std::string request = request_bytes("GET", "/pieces");
         for (std::size_t at = 0; at < request.size(); at += 7) {
           ASSERT_TRUE(c.send(request.substr(at, 7)));
           // Apart, so that the pieces are likely to come as reads of their own.
           std::this_thread::sleep_for(2ms);
         }
       },
       "[/pieces 0]"},
      {"the next request while an answer is being made",
       [&](raw_client& c) {
         ASSERT_TRUE(c.send(request_bytes("GET", "/hold")));
         {
           std::unique_lock lock(mu);
           ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
         }
         ASSERT_TRUE(c.send(request_bytes("GET", "/next")));
         std::lock_guard lock(mu);
         released = true;
         changed.notify_all();
       },
       "[/hold 0][/next 0]"},
      {"the client's end after its request",
       [](raw_client& c) {
         ASSERT_TRUE(c.send(request_bytes("GET", "/last")));
         c.finish();
       },
       "[/last 0]", true},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    raw_client c(server.port());
    ASSERT_TRUE(c.connected());
    row.send(c);
    if (row.answers.empty()) continue;
    auto got = c.read_until(row.answers.substr(row.answers.rfind('[')));
    std::string bodies;
    for (std::size_t at = got.bytes.find("\r\n\r\n"); at != std::string::npos;
         at = got.bytes.find("\r\n\r\n", at + 4)) {
      std::size_t end = got.bytes.find(']', at);
      if (end != std::string::npos) bodies += got.bytes.substr(at + 4, end + 1 - at - 4);
    }
    EXPECT_EQ(bodies, row.answers);
    EXPECT_EQ(c.next(row.ends ? 5s : 100ms),
              row.ends ? raw_client::end::orderly : raw_client::end::timeout);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, PageServerInput,
                         ::testing::Values(input_wait::readiness_set, input_wait::each_socket),
                         [](const ::testing::TestParamInfo<input_wait>& wait) {
                           return wait.param == input_wait::readiness_set ? "ReadinessSet"
                                                                          : "EachSocket";
                         });

// A client that resets its connection, while the server waits for the rest of its request or
// for its close after an answer, frees its place at once. Its time-outs are a minute away and no
// newcomer knocks until the place is free, so neither a time-out nor making room at the cap can
// stand in for the reset.
TEST(PageServer, ClientResetFreesItsPlaceAtOnce) {
  http::server_options options;
  options.max_connections = 1;
  options.header_read_timeout = 60s;
  options.idle_timeout = 60s;
  options.drain_time = 60s;
  test::test_server server(
      [](http::response& w, http::request& r) {
        if (r.path == "/close") w.header().set("Connection", "close");
        w.write(200, r.path);
      },
      options);
  struct reset_case {
    std::string name;
    std::string sent;
    bool reads_answer;
  };
  const std::vector<reset_case> cases = {
      {"waiting for the head", "GET /partial HTTP/1.1\r\n", false},
      {"draining after a close", request_bytes("GET", "/close"), true},
  };
  for (const reset_case& entry : cases) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(server.await_connections(0, 0)) << "the last case's connection is still held";
    raw_client first(server.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(server.await_connections(1, 1)) << "not accepted";
    ASSERT_TRUE(first.send(entry.sent));
    if (entry.reads_answer) {
      EXPECT_TRUE(first.read_until("/close", 10s).bytes.ends_with("/close"));
      // The server's end came: it waits for the client's.
      EXPECT_EQ(first.next(10s), raw_client::end::orderly);
    } else {
      // The partial line is taken: the server waits for the rest of the head.
      ASSERT_TRUE(server.await_connections(1, 0)) << "the partial line was not taken";
    }
    first.reset();
    ASSERT_TRUE(server.await_connections(0, 0)) << "the reset did not free the place";
    auto reply = test::exchange(server.port(), request_bytes("GET", "/next"), 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/next");
  }
}

// A body that stops coming is awaited on the loop under the header-read time: its handler never
// runs, so no worker (and no lock a route would take) waits for the client.
TEST(PageServer, ABodyThatStopsComingHoldsNoWorkerAndIsCutOff) {
  std::atomic<int> calls{0};
  http::server_options options;
  options.header_read_timeout = 300ms;
  options.may_block = [](const http::request&) { return true; };
  test::test_server server(
      [&](http::response& w, http::request& r) {
        ++calls;
        http::body_result body = r.read_body(1000);
        w.write(200, body.ok() ? body.bytes : std::string("refused"));
      },
      options);
  struct stall_case {
    std::string name, bytes;
  };
  const std::vector<stall_case> cases = {
      {"a length and one byte", request_bytes("POST", "/", {{"Content-Length", "100"}}, "x")},
      {"a chunk begun", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    raw_client client(server.port());
    ASSERT_TRUE(client.send(entry.bytes));
    EXPECT_NE(client.next(10s), raw_client::end::none);
  }
  EXPECT_EQ(calls, 0);
  // A body sent in pieces, each within the header-read time of the one before, is read whole.
  raw_client patient(server.port());
  ASSERT_TRUE(patient.send(request_bytes("POST", "/", {{"Content-Length", "6"}}, "abc")));
  // The pause between the pieces is what the server must tolerate.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(patient.send("def"));
  EXPECT_TRUE(patient.read_until("abcdef").bytes.ends_with("abcdef"));
  EXPECT_EQ(calls, 1);
}

// A request whose head comes a byte at a time is not yet a request: at the cap such connections
// make room for newcomers, the slowest first, while whole requests being served keep theirs.
TEST(PageServer, AtTheCapSlowHeadsMakeRoomAndWholeRequestsKeepTheirs) {
  gate held;
  http::server_options options;
  options.max_connections = 6;
  test::test_server server(
      [&](http::response& w, http::request& r) {
        if (r.path != "/quick") held.pass();
        w.write(200, r.path);
      },
      options);
  std::vector<std::unique_ptr<raw_client>> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(served.back()->send(request_bytes("GET", "/first/" + std::to_string(i))));
  }
  ASSERT_TRUE(held.reached(2));
  // Four heads begun; the last has sent far more than the others.
  std::vector<std::unique_ptr<raw_client>> dribbling;
  for (int i = 0; i < 4; ++i) {
    dribbling.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(
        dribbling.back()->send(i == 3 ? "GET /quick HTTP/1.1\r\nX-Long: aaaaaaaaaaaaaa" : "G"));
  }
  for (int i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(served.back()->send(request_bytes("GET", "/new/" + std::to_string(i))));
    ASSERT_TRUE(held.reached(3 + i)) << i;
  }
  // The three slowest heads made room; the fastest and the requests being served did not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dribbling[i]->next(5s), raw_client::end::reset) << i;
  ASSERT_TRUE(dribbling[3]->send("\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(dribbling[3]->read_until("/quick").bytes.ends_with("/quick"));
  held.open.set_value();
  for (std::size_t i = 0; i < served.size(); ++i) {
    std::string path = i < 2 ? "/first/" + std::to_string(i) : "/new/" + std::to_string(i - 2);
    EXPECT_TRUE(served[i]->read_until(path).bytes.ends_with(path)) << i;
  }
}

// The room at the cap is found on whichever loop holds the slow head, also when the loop asked
// last has no connection that may make room (the connections alternate between two loops: the
// busy ones on the first, the slow head on the second).
TEST(PageServer, ASlowHeadMakesRoomWhicheverLoopHoldsIt) {
  gate held;
  http::server_options options;
  options.max_connections = 3;
  options.header_read_timeout = 60s;  // the head's own end makes no room meanwhile
  test::test_server server(
      [&](http::response& w, http::request& r) {
        if (r.path == "/held") held.pass();
        w.write(200, r.path);
      },
      options);
  raw_client first(server.port());
  ASSERT_TRUE(first.send(request_bytes("GET", "/held")));
  ASSERT_TRUE(held.reached(1));
  raw_client slow(server.port());
  ASSERT_TRUE(slow.send("G"));
  raw_client second(server.port());
  ASSERT_TRUE(second.send(request_bytes("GET", "/held")));
  ASSERT_TRUE(held.reached(2));
  raw_client newcomer(server.port());
  ASSERT_TRUE(newcomer.send(request_bytes("GET", "/new")));
  EXPECT_TRUE(newcomer.read_until("/new", 10s).bytes.ends_with("/new"));
  EXPECT_EQ(slow.next(5s), raw_client::end::reset);
  held.open.set_value();
  EXPECT_TRUE(first.read_until("/held").bytes.ends_with("/held"));
  EXPECT_TRUE(second.read_until("/held").bytes.ends_with("/held"));
}

// Unfinished requests hold at most the request budget (half of it on each loop): over it, the
// slowest are closed, and a whole request is still served.
TEST(PageServer, UnfinishedRequestsHoldNoMoreThanTheRequestBudget) {
  http::server_options options;
  options.request_budget = 128 * 1024;
  test::test_server server([](http::response& w, http::request& r) { w.write(200, r.path); },
                           options);
  // Ten heads of 20 KiB each, never ended, five on each loop: 100 KiB where 64 KiB may be held.
  std::vector<std::unique_ptr<raw_client>> heads;
  for (int i = 0; i < 10; ++i) {
    heads.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(heads.back()->send("GET /x HTTP/1.1\r\nX-Long: " + std::string(20 * 1024, 'a')));
    // Each sent before the next, so each loop's last one is its fastest.
    ASSERT_TRUE(heads.back()->send("a"));
  }
  int closed = 0;
  for (auto& client : heads) {
    if (client->next(500ms) == raw_client::end::reset) ++closed;
  }
  EXPECT_EQ(closed, 4);
  auto reply = test::send(server.port(), "GET", "/whole");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/whole");
}

// Over the answer budget a request waits for its handler until the answers queued before it have
// gone out, so a client that does not read holds the budget, not more.
TEST(PageServer, RequestsWaitWhileQueuedAnswersFillTheAnswerBudget) {
  const std::string big(8 << 20, 'x');
  std::atomic<int> calls{0};
  http::server_options options;
  options.answer_budget = 8 << 20;  // 4 MiB a loop: one big answer fills it
  test::test_server server(
      [&](http::response& w, http::request& r) {
        ++calls;
        if (r.path == "/big") return w.write(200, std::string_view(big));
        w.write(200, r.path);
      },
      options);
  raw_client reader(server.port(), 4096);  // loop 1
  raw_client other_loop(server.port());    // loop 2
  raw_client waiting(server.port());       // loop 1
  ASSERT_TRUE(reader.send(request_bytes("GET", "/big")));
  auto start = reader.read(100, 100, 0ms);
  ASSERT_FALSE(start.bytes.empty());
  // Its worker sends the first bytes before it hands the answer to the loop, which queues it.
  auto queued_by = clock_type::now() + 10s;
  while (server.answer_bytes_peak() < big.size() && clock_type::now() < queued_by) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(server.answer_bytes_peak(), big.size());
  ASSERT_TRUE(other_loop.send(request_bytes("GET", "/other")));
  EXPECT_TRUE(other_loop.read_until("/other").bytes.ends_with("/other"));
  ASSERT_TRUE(waiting.send(request_bytes("GET", "/after")));
  EXPECT_EQ(waiting.next(300ms), raw_client::end::timeout);
  EXPECT_EQ(calls, 2);
  auto rest = reader.read(answer_size(start.bytes, big.size()) - start.bytes.size(), 1 << 16, 0ms);
  while (rest.how == raw_client::end::none &&
         start.bytes.size() + rest.bytes.size() < answer_size(start.bytes, big.size())) {
    auto more =
        reader.read(answer_size(start.bytes, big.size()) - start.bytes.size() - rest.bytes.size(),
                    1 << 16, 0ms);
    rest.bytes += more.bytes;
    rest.how = more.how;
  }
  EXPECT_EQ(start.bytes.size() + rest.bytes.size(), answer_size(start.bytes, big.size()));
  EXPECT_TRUE(waiting.read_until("/after").bytes.ends_with("/after"));
  EXPECT_EQ(calls, 3);
}

// A burst of large answers to a server that has been idle holds no more than the answer budget:
// each handler's answer is set aside at its bound before it runs, so clients that read nothing
// until every request is in keep the rest waiting. A bound past a loop's share runs alone.
TEST(PageServer, BurstsOfLargeAnswersAfterIdleKeepTheAnswerBudget) {
  constexpr std::size_t kBudget = std::size_t{8} << 20;  // 4 MiB a loop
  struct row {
    std::size_t body;
    std::size_t bound;
    int clients;
    std::size_t most;  // answer bytes the two loops may hold at most
  };
  const row rows[] = {
      {std::size_t{1} << 20, (std::size_t{1} << 20) + 4096, 40, kBudget},
      {std::size_t{6} << 20, (std::size_t{6} << 20) + 4096, 6, 2 * ((std::size_t{6} << 20) + 4096)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    const std::string big = std::string(r.body - 3, 'x') + "end";
    std::atomic<int> calls{0};
    http::server_options options;
    options.answer_budget = kBudget;
    options.may_block = [](const http::request&) { return true; };
    options.answer_bound = [&r](const http::request&) { return r.bound; };
    test::test_server server(
        [&](http::response& w, http::request&) {
          ++calls;
          w.write(200, std::string(big));
        },
        options);
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < r.clients; ++i) {
      clients.push_back(std::make_unique<raw_client>(server.port(), 4096));
      ASSERT_TRUE(clients.back()->send(request_bytes("GET", "/big")));
    }
    // Only now does any client read, each on its own thread, every answer to its end.
    std::vector<std::future<bool>> whole;
    for (auto& client : clients) {
      whole.push_back(std::async(std::launch::async, [&client] {
        return client->read_until("end", 20s).bytes.ends_with("end");
      }));
    }
    for (auto& answer : whole) EXPECT_TRUE(answer.get());
    EXPECT_EQ(calls, r.clients);
    EXPECT_GT(server.answer_bytes_peak(), 0u);
    EXPECT_LE(server.answer_bytes_peak(), r.most);
  }
}

// After thread starts were refused, the workers grow back to what the waiting requests need:
// four requests that each wait for the others to run are served together.
TEST(PageServer, WorkersGrowBackToTheDemandAfterRefusedStarts) {
  test::faulty_system os;
  os.fail(platform::operation::start_thread, 3, std::errc::resource_unavailable_try_again, 1 << 30);
  http::server_options options;
  std::mutex mu;
  std::condition_variable all_in;
  int running = 0;
  test::test_server server(
      os,
      [&](http::response& w, http::request&) {
        std::unique_lock lock(mu);
        ++running;
        all_in.notify_all();
        bool together = all_in.wait_for(lock, 10s, [&] { return running >= 4; });
        w.write(200, together ? "together" : "alone");
      },
      options);
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<raw_client>(server.port()));
    ASSERT_TRUE(clients.back()->send(request_bytes("GET", "/")));
  }
  // Every request has asked for a thread, and retries have been refused too.
  while (os.calls(platform::operation::start_thread) < 10) std::this_thread::yield();
  os.heal(platform::operation::start_thread);
  for (auto& client : clients) {
    EXPECT_TRUE(client->read_until("together", 20s).bytes.ends_with("together"));
  }
}

// The worker threads are bounded; requests past the bound wait for a thread in the order they
// came.
TEST(PageServer, WorkersAreBoundedAndTheRestServedInOrder) {
  platform::system& os = platform::real_system();
  http::detail::worker_pool pool(os, 2);
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool open = false;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      order.push_back(i);
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return open; });
      --running;
      changed.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 2; }));
    open = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() == 6 && running == 0; }));
  }
  EXPECT_EQ(most, 2);
  // The first two came first; the others waited for them.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::min(order[0], order[1]), 0);
  EXPECT_EQ(std::max(order[0], order[1]), 1);
}

// A handler that throws ends its connection (after the answer it wrote, if any) rather than
// keeping it for another request.
TEST(PageServer, AHandlerThatThrowsEndsItsConnection) {
  test::test_server server([](http::response& w, http::request& r) {
    if (r.path == "/written") http::error(w, 500, "failed");
    if (r.path != "/fine") throw std::runtime_error("handler failed");
    w.write(200, "fine");
  });
  raw_client before(server.port());
  ASSERT_TRUE(before.send(request_bytes("GET", "/throw")));
  EXPECT_EQ(before.read_until("never").how, raw_client::end::reset);
  raw_client after(server.port());
  ASSERT_TRUE(after.send(request_bytes("GET", "/written")));
  auto reply = after.read_until("failed\n");
  EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 500")) << reply.bytes;
  raw_client::end how = after.next(5s);
  EXPECT_TRUE(how == raw_client::end::orderly || how == raw_client::end::reset)
      << static_cast<int>(how);
}

TEST(PageServerFaults, AcceptFailuresAreLoggedAndBackedOff) {
  test::temp_dir dir("kv-accept");
  ASSERT_TRUE(log::open(dir.path()));
  test::faulty_system os;
  os.fail(platform::operation::accept, 1, std::error_code(EMFILE, std::system_category()), 3);
  http::server_options options;
  auto start = clock_type::now();
  test::test_server server(
      os, [](http::response& w, http::request&) { w.write(200, "fine"); }, options);
  auto reply = test::send(server.port(), "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
  // Backed off 10, 20 and 40 ms.
  EXPECT_GE(clock_type::now() - start, 70ms);
  std::string logged = test::read_file(dir.path() + "/" + log::kFileName);
  EXPECT_NE(logged.find("page server: accept failed (Too many open files); backing off"),
            std::string::npos)
      << logged;
}

TEST(PageServerFaults, AServerThatCannotServeSaysSoAtOnce) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int unbound = ::socket(AF_INET, SOCK_STREAM, 0);
  auto listening = platform::listen_loopback(0);
  ASSERT_TRUE(listening);
  struct fault_case {
    std::string name;
    platform::native_socket socket;
    bool threads;
    http::serve_status expected;
  };
  const std::vector<fault_case> cases = {
      {"a pipe", pipe_ends[0], true, http::serve_status::unusable_socket},
      {"a socket that does not listen", unbound, true, http::serve_status::unusable_socket},
      {"no descriptor", -1, true, http::serve_status::unusable_socket},
      {"no thread for a loop", *listening, false, http::serve_status::no_thread},
  };
  for (const fault_case& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::optional<http::serve_status> told;
    http::server_options options;
    options.started = [&](http::serve_status status) { told = status; };
    test::faulty_system os;
    if (!entry.threads) {
      os.fail(platform::operation::start_thread, 1, std::errc::resource_unavailable_try_again,
              1 << 30);
    }
    auto returned = http::serve(
        os, entry.socket, [](http::response& w, http::request&) { w.write(200, "no"); }, options);
    EXPECT_EQ(returned, entry.expected);
    EXPECT_EQ(told, entry.expected);
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(unbound);
  platform::close_socket(*listening);
}

}  // namespace
}  // namespace kv
