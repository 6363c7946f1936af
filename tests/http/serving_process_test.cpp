// The page server transport in a process of its own: a burst of connections past its descriptor
// limit does not stop it, and once it has ended its port can be bound again at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/raw_socket.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Whether a socket bound without any option can take the port now.
bool plain_bind_succeeds(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = test::bind_loopback(fd, port);
  ::close(fd);
  return bound;
}

struct serving_child {
  explicit serving_child(std::vector<std::string> arguments) : process(argv(arguments)) {
    std::optional<std::string> line = process.read_line(20s);
    if (line && line->starts_with("listening ")) {
      port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
    }
  }
  static std::vector<std::string> argv(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KV_SERVING_CHILD);
    return arguments;
  }

  test::child process;
  std::uint16_t port = 0;
};

// Asks until the server answers, for at most `limit`; returns how long that took.
std::optional<double> answers_within(std::uint16_t port, std::chrono::milliseconds limit) {
  auto start = clock_type::now();
  while (clock_type::now() - start < limit) {
    auto reply = test::exchange(port, test::request_bytes("GET", "/"), 2s);
    if (reply && reply->status == 200 && reply->body == "done") {
      return std::chrono::duration<double>(clock_type::now() - start).count();
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(ServingProcess, ABurstPastTheDescriptorLimitDoesNotStopTheServer) {
  struct burst_case {
    std::string name;
    std::vector<std::string> arguments;
  };
  const std::vector<burst_case> cases = {
      // The connection cap is taken from this small limit: the burst meets the cap.
      {"cap from the limit", {"--files-before", "64"}},
      // The limit drops under the cap after start: accepting runs out of descriptors.
      {"descriptors run out", {"--files-after", "48"}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    serving_child server(entry.arguments);
    ASSERT_NE(server.port, 0) << server.process.error_output();

    std::vector<int> burst;
    for (int i = 0; i < 600; ++i) {
      int fd = test::connect_raw(server.port);
      if (fd >= 0) burst.push_back(fd);
    }
    EXPECT_GT(burst.size(), 200u);
    // While the burst is held, the server still takes a new request (at the cap it makes room).
    if (entry.name == "cap from the limit") {
      EXPECT_TRUE(answers_within(server.port, 10s));
    }
    for (int fd : burst) ::close(fd);

    auto took = answers_within(server.port, 10s);
    ASSERT_TRUE(took) << server.process.error_output();
    // Goal: within a second; the deadline above is generous so that a loaded machine passes.
    if (*took > 1.0) std::cerr << entry.name << ": answered again after " << *took << " s\n";
    EXPECT_TRUE(server.process.send_line("exit"));
    EXPECT_EQ(server.process.wait(10s), 0);
  }
}

// A connection that has had one answer and is kept alive; nullptr when no answer came.
std::unique_ptr<test::connection> kept_alive(std::uint16_t port) {
  auto c = std::make_unique<test::connection>(port);
  if (!c->send(test::request_bytes("GET", "/")) || !c->receive(5s)) return nullptr;
  return c;
}

// TIME_WAIT stays with the side that closes first. The server resets what it ends itself
// (time-outs, refusals the client does not close, connections open at the end), and the browser's
// connections are closed by the browser, so nothing holds its port afterwards.
TEST(ServingProcess, ThePortCanBeBoundWithoutOptionsRightAfterTheServerEnds) {
  serving_child server({"--idle-ms", "200"});
  ASSERT_NE(server.port, 0) << server.process.error_output();
  const std::uint16_t port = server.port;

  // The client closes a kept-alive connection itself.
  ASSERT_TRUE(kept_alive(port));
  // Kept alive until the idle time-out ends it.
  std::unique_ptr<test::connection> timed_out = kept_alive(port);
  ASSERT_TRUE(timed_out);
  // Refused, and the client keeps its side open.
  test::connection refused(port);
  ASSERT_TRUE(refused.send("NOT A REQUEST\r\n\r\n"));
  auto refusal = refused.receive(5s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400);
  EXPECT_TRUE(timed_out->closed_by_peer(5s));
  EXPECT_TRUE(refused.closed_by_peer(5s));
  // Still open when the server ends: one kept alive, one in the middle of a head.
  std::unique_ptr<test::connection> open_idle = kept_alive(port);
  ASSERT_TRUE(open_idle);
  test::connection open_partial(port);
  ASSERT_TRUE(open_partial.send("GET / HTTP/1.1\r\n"));
  // Lets the server take the partial line first; nothing outside shows when it has.
  std::this_thread::sleep_for(100ms);

  ASSERT_TRUE(server.process.send_line("exit"));
  ASSERT_EQ(server.process.wait(10s), 0);
  EXPECT_TRUE(plain_bind_succeeds(port));
}

// A client that asks for the end gets it right after the answer, so the server has closed first
// and that connection's TIME_WAIT holds the port for an option-less bind; the launcher's own
// listening socket still opens there.
TEST(ServingProcess, AfterAnEndTheClientAskedForTheLaunchersListenerStillOpens) {
  serving_child server({"--idle-ms", "200"});
  ASSERT_NE(server.port, 0) << server.process.error_output();
  const std::uint16_t port = server.port;
  auto closing = test::exchange(port, test::request_bytes("GET", "/", {{"Connection", "close"}}));
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->body, "done");
  ASSERT_TRUE(server.process.send_line("exit"));
  ASSERT_EQ(server.process.wait(10s), 0);
  std::optional<platform::native_socket> again = platform::listen_loopback(port);
  ASSERT_TRUE(again);
  platform::close_socket(*again);
}

}  // namespace
}  // namespace kv
