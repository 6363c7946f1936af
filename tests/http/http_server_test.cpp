// The page server transport against real loopback connections: framing, keep-alive, time-outs,
// limits and the independence of connections.
#include "http/http_server.h"
#include "base/ascii.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/limits.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/faulty_system.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test::connection;
using test::request_bytes;

std::string body_state_text(const http::body_result& result) {
  switch (result.state) {
    case http::body_result::status::ok:
      return "ok:" + result.bytes;
    case http::body_result::status::too_large:
      return "too_large";
    case http::body_result::status::failed:
      return "failed";
  }
  return "?";
}

// Paths of the handler used by most tests:
//   /read     reads the body with limit 16 and answers how that went;
//   /echo...  answers method, path, raw query, target and the request's header names;
//   /close    answers with Connection: close set by the handler;
//   anything else answers "done" without touching the body.
void test_handler(http::response& w, http::request& r) {
  if (r.path == "/read") {
    w.write(200, body_state_text(r.read_body(16)));
    return;
  }
  if (r.path.starts_with("/echo")) {
    std::string names;
    for (const auto& [name, value] : r.headers.fields()) names += name + ",";
    w.write(200, r.method + "|" + r.path + "|" + r.raw_query + "|" + r.target + "|" + names);
    return;
  }
  if (r.path == "/close") w.header().set("Connection", "close");
  w.write(200, "done");
}

std::string field(const test::http_reply& reply, std::string_view name) {
  return std::string(reply.headers.value(name));
}

// The server's own refusal of a request: a plain-text error, then the connection closed.
void expect_refusal_then_close(connection& c, const test::http_reply& reply, int status,
                               std::string_view body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
  EXPECT_EQ(field(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(field(reply, "Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer(5s));
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Whether at least `low` and less than `high` seconds have passed since `start`.
::testing::AssertionResult elapsed_between(clock_type::time_point start, double low, double high) {
  double elapsed = seconds_since(start);
  if (elapsed >= low && elapsed < high) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << elapsed << " s passed, not in [" << low << ", " << high << ")";
}

http::server_options with_timeouts(std::chrono::milliseconds header_read,
                                   std::chrono::milliseconds idle) {
  http::server_options options;
  options.header_read_timeout = header_read;
  options.idle_timeout = idle;
  return options;
}

TEST(HttpServer, ServesSeveralRequestsOnOneConnectionWithDecodedPathAndRawQuery) {
  test::test_server server(test_handler);
  connection c(server.port());
  ASSERT_TRUE(c.connected());

  struct target_case {
    std::string target, path, raw_query;
  };
  const std::vector<target_case> cases = {
      {"/echo", "/echo", ""},
      {"/echo/a%2Fb%20c?x=%2F&y=1", "/echo/a/b c", "x=%2F&y=1"},
      {"/echo?first?second", "/echo", "first?second"},
      {"/echo/bad%zz%4", "/echo/bad%zz%4", ""},
      {"/echo/%D0%9A?", "/echo/\xD0\x9A", ""},
      {"http://127.0.0.1:39765/echo/abs?q", "/echo/abs", "q"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.target);
    ASSERT_TRUE(c.send(request_bytes("GET", entry.target, {{"X-Two", "2"}, {"x-one", "1"}})));
    auto reply = c.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET|" + entry.path + "|" + entry.raw_query + "|" + entry.target +
                               "|Host,X-Two,x-one,");
    EXPECT_EQ(field(*reply, "Connection"), "");
  }
  // Pipelined: two requests in one write, two answers in order.
  ASSERT_TRUE(c.send(request_bytes("GET", "/echo/one") + request_bytes("PUT", "/echo/two")));
  auto first = c.receive(5s);
  auto second = c.receive(5s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->body.starts_with("GET|/echo/one|"));
  EXPECT_TRUE(second->body.starts_with("PUT|/echo/two|"));
}

// A shared body goes out as it is to every request that is given it, pipelined or on several
// connections at once, and each connection lets go of it once its last byte has been sent: when
// the handler runs for the request after it, the body's only owner is the test again.
TEST(HttpServer, SendsASharedBodyWholeAndLetsGoOfItOnceSent) {
  std::string bytes(300000, 'x');  // more than one send's worth
  for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
  const http::shared_body body = std::make_shared<const std::string>(bytes);
  test::test_server server([&body](http::response& w, http::request& r) {
    if (r.path == "/owners") return w.write(200, std::to_string(body.use_count()));
    w.write(200, body);
  });
  std::vector<std::unique_ptr<connection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<connection>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->send(request_bytes("GET", "/page") + request_bytes("GET", "/page") +
                        request_bytes("GET", "/page")));
  }
  for (auto& c : clients) {
    for (int i = 0; i < 3; ++i) {
      auto reply = c->receive(10s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_TRUE(reply->body == bytes) << reply->body.size() << " bytes";
    }
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->send(request_bytes("GET", "/owners")));
    auto reply = c->receive(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "1");
  }
  EXPECT_EQ(*body, bytes);
}

TEST(HttpServer, SendsHandlerHeadersInOrderWithItsOwnLengthAndNothingElse) {
  test::test_server server([](http::response& w, http::request&) {
    w.header().add("X-B", "2");
    w.header().add("X-A", "1");
    w.header().add("X-A", "again");
    w.header().add("Content-Length", "999");          // the server states the real length
    w.header().add("X-Split", "a\r\nInjected: yes");  // cannot start a field of its own
    w.write(201, "body");
  });
  auto reply = test::send(server.port(), "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "body");
  std::vector<std::pair<std::string, std::string>> expected = {{"X-B", "2"},
                                                               {"X-A", "1"},
                                                               {"X-A", "again"},
                                                               {"X-Split", "a  Injected: yes"},
                                                               {"Content-Length", "4"}};
  EXPECT_EQ(reply->headers.fields(), expected);
}

TEST(HttpServer, HandlerThatWritesNothingAnswers200Empty) {
  test::test_server server([](http::response&, http::request&) {});
  auto reply = test::send(server.port(), "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(field(*reply, "Content-Length"), "0");
}

TEST(HttpServer, HeadAnswerHasTheHeadersButNoBody) {
  test::test_server server([](http::response& w, http::request& r) {
    if (r.path == "/error") {
      http::error(w, 403, "Нет доступа");
      return;
    }
    w.header().set("Content-Type", "text/plain");
    w.write(200, "hello");
  });
  connection c(server.port());
  for (std::string path : {"/", "/error"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(request_bytes("HEAD", path)));
    auto head = c.receive(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->body, "");
    // A body sent after the HEAD answer would be read here as the start of the next answer.
    ASSERT_TRUE(c.send(request_bytes("GET", path)));
    auto get = c.receive(5s);
    ASSERT_TRUE(get);
    EXPECT_EQ(head->status, get->status);
    EXPECT_EQ(head->headers.fields(), get->headers.fields());
    EXPECT_EQ(field(*head, "Content-Length"), std::to_string(get->body.size()));
  }
}

TEST(HttpServer, ReadsBodiesUpToOneByteBelowTheLimit) {
  test::test_server server(test_handler);
  struct body_case {
    std::string name, bytes, answer;
    bool kept_alive;
  };
  const std::string fifteen = "0123456789abcde";
  const std::vector<body_case> cases = {
      {"length limit-1", request_bytes("POST", "/read", {}, fifteen), "ok:" + fifteen, true},
      {"length limit", request_bytes("POST", "/read", {}, fifteen + "f"), "too_large", false},
      {"huge length",
       "POST /read HTTP/1.1\r\nHost: 127.0.0.1:39765\r\nContent-Length: 99999999999\r\n\r\n",
       "too_large", false},
      {"empty", request_bytes("POST", "/read"), "ok:", true},
      {"chunked limit-1",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n01234\r\na;ext=1\r\n56789abcde\r\n0\r\n\r\n",
       "ok:" + fifteen, true},
      {"chunked limit",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
       "too_large", false},
      {"chunked malformed",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400 Bad Request\n", false},
      {"chunk size impossible",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffff\r\nx",
       "400 Bad Request\n", false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    connection c(server.port());
    ASSERT_TRUE(c.send(entry.bytes));
    auto reply = c.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, entry.answer);
    if (entry.kept_alive) {
      EXPECT_EQ(field(*reply, "Connection"), "");
      ASSERT_TRUE(c.send(request_bytes("GET", "/")));
      auto next = c.receive(5s);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "done");
    } else {
      EXPECT_EQ(field(*reply, "Connection"), "close");
      EXPECT_TRUE(c.closed_by_peer(5s));
    }
  }
}

TEST(HttpServer, ClosesAfterTheAnswerOnlyWhenTheStreamCannotGoOn) {
  test::test_server server(test_handler);
  struct fate_case {
    std::string name, bytes;
    bool kept_alive;
    std::string connection_field;
  };
  const std::vector<fate_case> cases = {
      {"unread body", request_bytes("POST", "/", {}, "0123456789"), false, "close"},
      {"no body", request_bytes("GET", "/"), true, ""},
      {"empty body unread", request_bytes("POST", "/"), true, ""},
      {"client asks to close", request_bytes("GET", "/", {{"Connection", "close"}}), false,
       "close"},
      {"handler asks to close", request_bytes("GET", "/close"), false, "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", false, "close"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    connection c(server.port());
    ASSERT_TRUE(c.send(entry.bytes));
    auto reply = c.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
    EXPECT_EQ(field(*reply, "Connection"), entry.connection_field);
    if (entry.kept_alive) {
      ASSERT_TRUE(c.send(request_bytes("GET", "/echo")));
      auto next = c.receive(5s);
      ASSERT_TRUE(next);
      EXPECT_TRUE(next->body.starts_with("GET|/echo|"));
    } else {
      EXPECT_TRUE(c.closed_by_peer(5s));
    }
  }
}

TEST(HttpServer, SendsContinueBeforeReadingABodyThatWaitsForIt) {
  test::test_server server(test_handler);
  connection c(server.port());
  ASSERT_TRUE(c.send(
      "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.receive(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto reply = c.receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok:hello");
}

TEST(HttpServer, AnswersMalformedRequestsWith400AndCloses) {
  test::test_server server(test_handler);
  struct malformed_case {
    std::string name, bytes;
  };
  const std::vector<malformed_case> cases = {
      {"not http", "NOT A REQUEST AT ALL\r\n\r\n"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"encoding without chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz"},
      {"relative target", "GET echo HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"HTTP/2 on plain text", "GET / HTTP/2.0\r\nHost: h\r\n\r\n"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    connection c(server.port());
    ASSERT_TRUE(c.send(entry.bytes));
    auto reply = c.receive(5s);
    ASSERT_TRUE(reply);
    expect_refusal_then_close(c, *reply, 400, "400 Bad Request\n");
  }
}

TEST(HttpServer, RefusesHeadsBeyondTheHeaderLimitWith431) {
  test::test_server server(test_handler);  // the default limit of 1 MiB
  const std::size_t limit = http::kHeaderLimit;
  for (std::size_t size : {limit - 1024, limit + 1024, 3 * limit}) {
    SCOPED_TRACE(size);
    connection c(server.port());
    c.send(request_bytes("GET", "/", {{"X-Filler", std::string(size, 'a')}}));
    auto reply = c.receive(10s);
    ASSERT_TRUE(reply);
    if (size < limit) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "done");
      continue;
    }
    expect_refusal_then_close(c, *reply, 431, "431 Request Header Fields Too Large\n");
  }
}

TEST(HttpServer, CutsOffAHeadNotCompleteWithinTheHeaderReadTime) {
  test::test_server server(test_handler, with_timeouts(300ms, 10s));

  // Silent from the accept, and half a head: no answer, the connection is closed at the deadline.
  // (The upper bounds leave a loaded machine room yet stay below the 5 s each receive waits.)
  for (std::string bytes : {std::string(), std::string("GET / HTTP/1.1\r\nHost: h\r\n")}) {
    SCOPED_TRACE(bytes);
    auto start = clock_type::now();
    connection c(server.port());
    if (!bytes.empty()) {
      ASSERT_TRUE(c.send(bytes));
    }
    EXPECT_FALSE(c.receive(5s));
    EXPECT_TRUE(elapsed_between(start, 0.28, 4.0));
  }

  // A byte every 100 ms keeps the connection busy but does not move the deadline.
  auto start = clock_type::now();
  connection slow(server.port());
  std::string head = request_bytes("GET", "/", {{"X-Padding", std::string(100, 'p')}});
  std::size_t sent = 0;
  while (sent < head.size() && slow.send(head.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(elapsed_between(start, 0.28, 4.0));
}

TEST(HttpServer, CountsTheHeaderReadTimeOfALaterRequestFromItsFirstByte) {
  test::test_server server(test_handler, with_timeouts(300ms, 10s));
  connection c(server.port());
  ASSERT_TRUE(c.send(request_bytes("GET", "/")));
  ASSERT_TRUE(c.receive(5s));

  // Idle for longer than the header-read time, then a whole request: served.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.send(request_bytes("GET", "/")));
  ASSERT_TRUE(c.receive(5s));

  // Idle again, then half a head: cut off about 300 ms after its first byte.
  std::this_thread::sleep_for(600ms);
  auto start = clock_type::now();
  ASSERT_TRUE(c.send("GET / HT"));
  EXPECT_FALSE(c.receive(5s));
  EXPECT_TRUE(elapsed_between(start, 0.28, 4.0));
}

TEST(HttpServer, ClosesAKeptAliveConnectionAfterTheIdleTime) {
  test::test_server server(test_handler, with_timeouts(5s, 400ms));
  connection c(server.port());
  ASSERT_TRUE(c.send(request_bytes("GET", "/")));
  ASSERT_TRUE(c.receive(5s));
  auto start = clock_type::now();
  EXPECT_TRUE(c.closed_by_peer(4s));
  EXPECT_TRUE(elapsed_between(start, 0.38, 3.0));
}

// The connection's timer is not moved for every request: a later deadline leaves the wait that
// is out, which then arms the rest. The idle time still runs from the last answer, after requests
// that went on past the header-read time, and a sooner deadline than the wait out (an idle time
// shorter than the header-read time) still ends the connection at its own time.
TEST(HttpServer, EndsAKeptAliveConnectionAtItsIdleTimeWhateverItsRequestsMovedBefore) {
  struct timing_case {
    std::chrono::milliseconds header_read, idle;
    int requests;      // a request every 100 ms before the connection falls idle
    double low, high;  // seconds from the last answer to the end
  };
  const std::vector<timing_case> cases = {
      {300ms, 800ms, 10, 0.75, 4.0},
      {3s, 300ms, 3, 0.28, 2.0},
  };
  for (const timing_case& entry : cases) {
    SCOPED_TRACE(entry.idle.count());
    test::test_server server(test_handler, with_timeouts(entry.header_read, entry.idle));
    connection c(server.port());
    for (int i = 0; i < entry.requests; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(c.send(request_bytes("GET", "/")));
      ASSERT_TRUE(c.receive(5s));
    }
    auto start = clock_type::now();
    EXPECT_TRUE(c.closed_by_peer(5s));
    EXPECT_TRUE(elapsed_between(start, entry.low, entry.high));
  }
}

TEST(HttpServer, ABlockedHandlerHoldsUpNoOtherConnection) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slow_done{false};
  test::test_server server([&](http::response& w, http::request& r) {
    if (r.path == "/slow") {
      started.set_value();
      released.wait_for(20s);
      slow_done = true;
    }
    w.write(200, r.path);
  });
  connection slow(server.port());
  ASSERT_TRUE(slow.send(request_bytes("GET", "/slow")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  auto fast = test::exchange(server.port(), request_bytes("GET", "/fast"), 10s);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");
  EXPECT_FALSE(slow_done);

  release.set_value();
  auto reply = slow.receive(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/slow");
}

// Requests are served on the threads that wait for the connections; one that blocks there must
// not hold up the connections that thread waits for, however many handlers block at once.
TEST(HttpServer, BlockedHandlersHoldUpNoConnectionWaitingBesideThem) {
  for (int blocked_count : {1, 2, 3}) {
    SCOPED_TRACE(blocked_count);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    test::test_server server([&](http::response& w, http::request& r) {
      if (r.path == "/slow") {
        ++started;
        released.wait_for(20s);
      }
      w.write(200, r.path);
    });
    std::vector<std::unique_ptr<connection>> slow;
    for (int i = 0; i < blocked_count; ++i) {
      slow.push_back(std::make_unique<connection>(server.port()));
      ASSERT_TRUE(slow.back()->send(request_bytes("GET", "/slow")));
      for (int wait = 0; wait < 1000 && started < i + 1; ++wait) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(started, i + 1);
    }
    // New connections are shared out among the loops, so some wait beside each blocked one.
    for (int i = 0; i < 6; ++i) {
      auto fast = test::exchange(server.port(), request_bytes("GET", "/fast"), 10s);
      ASSERT_TRUE(fast) << i;
      EXPECT_EQ(fast->body, "/fast");
    }
    release.set_value();
    for (auto& c : slow) {
      auto reply = c->receive(10s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "/slow");
    }
  }
}

TEST(HttpServer, HundredsOfIdleConnectionsDoNotStarveANewOne) {
  // Both ends live in this process and each holds a few descriptors (socket, event queue, timer):
  // lifted as the launcher lifts it.
  platform::raise_open_file_limit();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 3000) GTEST_SKIP() << "needs about 3000 open files";

  test::test_server server(test_handler);
  std::vector<std::unique_ptr<connection>> idle;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<connection>(server.port());
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->send(request_bytes("GET", "/")));
    ASSERT_TRUE(c->receive(10s)) << i;
    idle.push_back(std::move(c));
  }
  auto reply = test::exchange(server.port(), request_bytes("GET", "/echo"), 10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("GET|/echo|"));
  // The idle ones are still served too.
  ASSERT_TRUE(idle.front()->send(request_bytes("GET", "/")));
  EXPECT_TRUE(idle.front()->receive(10s));
}

// A request head of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:39765\r\nX-Filler: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(HttpServer, TheHeadLimitIsExactWhenTheRequestLineComesFirst) {
  test::test_server server(test_handler);  // the default limit of 1 MiB
  const std::size_t limit = http::kHeaderLimit;
  const std::size_t line = std::string("GET / HTTP/1.1\r\n").size();
  struct limit_case {
    std::size_t size;
    std::size_t first_write;  // 0: all in one write
  };
  const std::vector<limit_case> cases = {
      {limit, 0}, {limit + 1, 0}, {limit, line}, {limit + 1, line}, {limit + 400, line},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::to_string(entry.size) + " after " + std::to_string(entry.first_write));
    std::string head = head_of_size(entry.size);
    connection c(server.port());
    if (entry.first_write > 0) {
      ASSERT_TRUE(c.send(head.substr(0, entry.first_write)));
      std::this_thread::sleep_for(50ms);  // lets the server read the line on its own
    }
    c.send(head.substr(entry.first_write));
    auto reply = c.receive(10s);
    ASSERT_TRUE(reply);
    if (entry.size <= limit) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "done");
    } else {
      expect_refusal_then_close(c, *reply, 431, "431 Request Header Fields Too Large\n");
    }
  }
}

TEST(HttpServer, AnAbsoluteTargetsAuthorityReplacesTheHost) {
  test::test_server server([](http::response& w, http::request& r) {
    std::string hosts;
    for (const auto& [name, value] : r.headers.fields()) {
      if (base::iequals(name, "Host")) hosts += value + ";";
    }
    w.write(200, hosts + r.path);
  });
  struct host_case {
    std::string target, answer;
  };
  const std::vector<host_case> cases = {
      {"http://other.example/1/home/T/", "other.example;/1/home/T/"},
      {"http://127.0.0.1:39765/1/", "127.0.0.1:39765;/1/"},
      {"/1/home/", "127.0.0.1:39765;/1/home/"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.target);
    auto reply = test::send(server.port(), "GET", entry.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, entry.answer);
  }
}

TEST(HttpServer, RequestsWaitWhileNoThreadStartsAndAreServedOnceOneDoes) {
  struct refusal {
    const char* name;
    int first_refused;  // the first start_thread call refused; the loops take calls 1 and 2
  };
  for (const refusal& entry : {refusal{"no thread at all", 1}, refusal{"no worker thread", 3}}) {
    SCOPED_TRACE(entry.name);
    test::faulty_system os;
    os.fail(platform::operation::start_thread, entry.first_refused,
            std::errc::resource_unavailable_try_again, 1 << 30);
    http::server_options options;
    test::test_server server(os, test_handler, options);

    // Accepted and kept, but no thread for them yet.
    std::vector<std::unique_ptr<connection>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<connection>(server.port()));
      ASSERT_TRUE(waiting.back()->send(request_bytes("GET", "/echo/" + std::to_string(i))));
    }
    EXPECT_FALSE(waiting.front()->receive(300ms));
    EXPECT_GT(os.calls(platform::operation::start_thread), entry.first_refused)
        << "the server gave up starting a thread";

    os.heal(platform::operation::start_thread);
    for (std::size_t i = 1; i < waiting.size(); ++i) {
      auto reply = waiting[i]->receive(10s);
      ASSERT_TRUE(reply) << i;
      EXPECT_TRUE(reply->body.starts_with("GET|/echo/" + std::to_string(i) + "|"));
    }
    auto reply = test::exchange(server.port(), request_bytes("GET", "/echo"), 10s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body.starts_with("GET|/echo|"));
  }
}

TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
  http::server_options options;
  options.max_connections = 4;
  test::test_server server(test_handler, options);
  std::vector<std::unique_ptr<connection>> kept;
  // An answered connection goes back to waiting a moment after its answer has come: each is
  // awaited there before the next is asked, so they wait in this order.
  for (std::size_t i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<connection>(server.port()));
    ASSERT_TRUE(kept.back()->send(request_bytes("GET", "/")));
    ASSERT_TRUE(kept.back()->receive(10s)) << i;
    ASSERT_TRUE(server.await_connections(i + 1, i + 1)) << i;
  }
  // The first kept-alive connection becomes the most recently idle one.
  ASSERT_TRUE(kept[0]->send(request_bytes("GET", "/")));
  ASSERT_TRUE(kept[0]->receive(10s));
  ASSERT_TRUE(server.await_connections(4, 4));

  auto reply = test::exchange(server.port(), request_bytes("GET", "/echo"), 10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("GET|/echo|"));
  // kept[1] had waited longest: closed for the newcomer. The others are still served.
  EXPECT_TRUE(kept[1]->closed_by_peer(5s));
  for (std::size_t i : {0u, 3u}) {
    ASSERT_TRUE(kept[i]->send(request_bytes("GET", "/")));
    EXPECT_TRUE(kept[i]->receive(10s)) << i;
  }
}

// A number from /proc/self/status ("Threads", "VmRSS" in kB).
long status_value(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// A kept-alive client connection without any library: a socket that has had one answer.
int kept_alive_raw(std::uint16_t port) {
  int fd = test::connect_raw(port);
  if (fd < 0) return -1;
  std::string request = request_bytes("GET", "/");
  std::string reply;
  char buffer[512];
  ssize_t n = ::send(fd, request.data(), request.size(), 0);
  while (n > 0 && !reply.ends_with("done")) {
    n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (!reply.ends_with("done")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ThreadSanitizer's shadow memory grows with what the process touches: 70 to 90 MB more here.
#if defined(__SANITIZE_THREAD__)
constexpr long kShadowAllowanceKb = 96 * 1024;
#else
constexpr long kShadowAllowanceKb = 0;
#endif

// The cost of idle connections is a resource bound, not a speed: 2,000 kept-alive connections
// add at most 64 threads and 32 MB to the process, while a blocked handler delays nothing and a
// new request is served at once.
TEST(HttpServer, TwoThousandIdleConnectionsCostFewThreadsAndLittleMemory) {
  platform::raise_open_file_limit();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 4200u) << "both ends live in this process";

  std::promise<void> blocked_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::test_server server([&](http::response& w, http::request& r) {
    if (r.path == "/blocked") {
      blocked_started.set_value();
      released.wait_for(60s);
    }
    test_handler(w, r);
  });
  int warm = kept_alive_raw(server.port());
  ASSERT_GE(warm, 0);
  long threads_before = status_value("Threads");
  long rss_before = status_value("VmRSS");

  connection blocked(server.port());
  ASSERT_TRUE(blocked.send(request_bytes("GET", "/blocked")));
  ASSERT_EQ(blocked_started.get_future().wait_for(10s), std::future_status::ready);

  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = kept_alive_raw(server.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  long threads_after = status_value("Threads");
  long rss_after = status_value("VmRSS");
  std::cerr << "2000 idle connections: +" << threads_after - threads_before << " threads, +"
            << (rss_after - rss_before) / 1024.0 << " MB\n";
  EXPECT_LE(threads_after - threads_before, 64);
  EXPECT_LE(rss_after - rss_before, 32 * 1024 + kShadowAllowanceKb);

  auto fresh = test::exchange(server.port(), request_bytes("GET", "/echo"), 10s);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->body.starts_with("GET|/echo|"));
  // The idle ones are still served too.
  std::string request = request_bytes("GET", "/");
  ASSERT_EQ(::send(idle.back(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  char buffer[512];
  EXPECT_GT(::recv(idle.back(), buffer, sizeof buffer, 0), 0);

  release.set_value();
  EXPECT_TRUE(blocked.receive(10s));
  for (int fd : idle) ::close(fd);
  ::close(warm);
}

TEST(HttpServer, AHandlerThatThrowsEndsOnlyItsOwnConnection) {
  test::test_server server([](http::response& w, http::request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler failed");
    w.write(200, "fine");
  });
  connection c(server.port());
  ASSERT_TRUE(c.send(request_bytes("GET", "/throw")));
  EXPECT_FALSE(c.receive(5s));
  auto reply = test::send(server.port(), "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
}

TEST(HttpServer, ServingEndsWhenTheListeningSocketIsClosed) {
  std::uint16_t port = 0;
  {
    test::test_server server(test_handler);
    port = server.port();
    ASSERT_TRUE(test::send(port, "GET", "/"));
  }  // the destructor closes the socket and joins the serving thread
  EXPECT_FALSE(test::send(port, "GET", "/"));
}

// At the cap, with no connection that may make room (its request is being served), a newcomer
// waits; closing the listening socket still ends serving at once, not when a place frees.
TEST(HttpServer, ServingEndsWhenTheListeningSocketIsClosedAtTheCap) {
  auto listening = platform::listen_loopback(0);
  ASSERT_TRUE(listening);
  std::uint16_t port = platform::local_port(*listening);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http::server_options options;
  options.max_connections = 1;
  http::server_stop stop;
  std::future<http::serve_status> serving = std::async(std::launch::async, [&] {
    return http::serve(
        platform::real_system(), *listening,
        [&, released](http::response& w, http::request&) {
          started.set_value();
          released.wait_for(20s);
          w.write(200, "held");
        },
        options, &stop);
  });
  connection held(port);
  ASSERT_TRUE(held.send(request_bytes("GET", "/")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  connection newcomer(port);  // queued by the kernel: the server is at its cap
  ASSERT_TRUE(newcomer.send(request_bytes("GET", "/")));

  platform::close_socket(*listening);
  const bool ended = serving.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ended) << "serving waited for a place after its socket was closed";
  EXPECT_EQ(serving.get(), http::serve_status::ended);
  stop.stop();
}

// Destroys `server` on another thread and waits up to `limit` for that to end; returns how long
// it took, or nullopt when it was still stuck (the caller then unblocks it and fails).
std::optional<double> destroy_within(std::optional<test::test_server>& server,
                                     std::chrono::milliseconds limit,
                                     std::future<void>& destroyed) {
  auto start = clock_type::now();
  destroyed = std::async(std::launch::async, [&] { server.reset(); });
  if (destroyed.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return seconds_since(start);
}

// A handler that outlives its server would use what the test has destroyed by then.
TEST(HttpServer, StoppingWaitsForARunningHandler) {
  std::promise<void> started;
  std::atomic<bool> returned{false};
  std::optional<test::test_server> server;
  server.emplace([&](http::response& w, http::request&) {
    started.set_value();
    std::this_thread::sleep_for(400ms);  // a handler still running when stopping begins
    returned = true;
    w.write(200, "late");
  });
  connection c(server->port());
  ASSERT_TRUE(c.send(request_bytes("GET", "/")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  std::future<void> destroyed;
  auto took = destroy_within(server, 10s, destroyed);
  ASSERT_TRUE(took);
  EXPECT_TRUE(returned) << "the server was gone before its handler returned";
  EXPECT_GE(*took, 0.3);
}

// A request whose body never comes whole, and a kept-alive connection waiting for its next
// request, are ended at once; neither reaches the handler again.
TEST(HttpServer, StoppingEndsBodyReadsAndIdleConnections) {
  std::atomic<int> calls{0};
  std::optional<test::test_server> server;
  server.emplace([&](http::response& w, http::request&) {
    ++calls;
    w.write(200, "done");
  });
  connection idle(server->port());
  ASSERT_TRUE(idle.send(request_bytes("GET", "/")));
  ASSERT_TRUE(idle.receive(10s));
  connection partial(server->port());
  ASSERT_TRUE(
      partial.send(request_bytes("POST", "/read", {{"Content-Length", "100"}}, "only ten.")));
  // Its body is awaited on the loop, not in a handler.
  ASSERT_TRUE(idle.send(request_bytes("GET", "/")));
  ASSERT_TRUE(idle.receive(10s));
  EXPECT_EQ(calls, 2);

  std::future<void> destroyed;
  // A third of the 30 s idle time: stopping did not wait for either connection to time out.
  auto took = destroy_within(server, 10s, destroyed);
  if (!took) {
    destroyed.wait();
    FAIL() << "stopping waited for the body and the idle connection";
  }
  EXPECT_TRUE(partial.closed_by_peer(2s));
  EXPECT_TRUE(idle.closed_by_peer(2s));
  idle.send(request_bytes("GET", "/"));
  EXPECT_FALSE(idle.receive(1s));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kv
