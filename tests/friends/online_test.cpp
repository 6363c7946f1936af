// The online answer over HTTP against the stand-in game servers, through the real page server
// transport, and the friends handler's other routes.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets.h"
#include "base/hex.h"
#include "friends/friends.h"
#include "platform/log.h"
#include "support/child.h"
#include "support/faulty_system.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace kv::friends {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view kCapability = "/1/friends/T/";

// The friends app behind the real transport; like a world handler it sets a header of its own
// before handing over the rest path.
class served_app {
 public:
  explicit served_app(game_servers servers)
      : app_(std::move(servers), os_), server_([this](http::response& w, http::request& r) {
          w.header().set("X-Set-Before", "kept");
          std::string_view path = r.path;
          if (path.substr(0, kCapability.size()) != kCapability) {
            http::error(w, 403, "Нет доступа");
            return;
          }
          app_.friends(w, r, path.substr(kCapability.size()));
        }) {}

  std::optional<test::http_reply> get(std::string_view rest, std::string_view method = "GET") {
    return test::send(server_.port(), method, std::string(kCapability) + std::string(rest));
  }
  std::uint16_t port() const { return server_.port(); }
  // The app's system: the real one, whose clock the test may move on.
  test::faulty_system& os() { return os_; }

 private:
  test::faulty_system os_;
  friends_app app_;
  test::test_server server_;
};

class FriendsOnlineAnswer : public ::testing::Test {
 protected:
  FriendsOnlineAnswer()
      : game_("game-servers/game_servers.py",
              {"--first-port", "0", "--players1", "Some_Player1,ab,x-y,Ivan,ivan"}) {}

  game_servers servers(std::chrono::milliseconds cache_life = 25s) const {
    game_servers settings;
    settings.address = "127.0.0.1";
    settings.first_port = static_cast<std::uint16_t>(game_.ports.at(0));
    settings.cache_life = cache_life;
    settings.count = 2;
    return settings;
  }

  std::string online_body(served_app& app) {
    auto answer = app.get("online");
    if (!answer) return "(no answer)";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.value("Content-Type"), "application/json");
    return answer->body;
  }

  std::string command(const std::string& line) { return game_.command(line); }

  test::stand_in game_;
};

TEST_F(FriendsOnlineAnswer, CarriesBothWorldsListsFromOneQueryEach) {
  ASSERT_EQ(game_.ports.size(), 2u);
  ASSERT_EQ(game_.ports[1], game_.ports[0] + 1);
  served_app app(servers());
  auto answer = app.get("online");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.value("Content-Type"), "application/json");
  EXPECT_EQ(answer->headers.value("X-Set-Before"), "kept");
  EXPECT_EQ(answer->body, "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  EXPECT_EQ(command("count"), "count 1 1");
  for (int world : {1, 2}) {
    auto port = static_cast<std::uint16_t>(game_.ports[world - 1]);
    EXPECT_EQ(command("last " + std::to_string(world)),
              "last " + base::hex_lower(query_request("127.0.0.1", port).value()));
  }
}

TEST_F(FriendsOnlineAnswer, ServersAreAskedInParallelAndASilentOneIsNullAfterTheDeadline) {
  command("delay 1 1000");
  command("silent 2");
  served_app app(servers());
  auto start = clock_type::now();
  std::string body = online_body(app);
  double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  EXPECT_EQ(body, "[[\"some_player1\",\"ivan\",\"ivan\"],null]\n");
  // One 2.2 s deadline; asked one after the other it would take 3.2 s.
  EXPECT_GE(seconds, 2.15);
  EXPECT_LE(seconds, 2.9);
  EXPECT_EQ(command("count"), "count 1 1");
}

TEST_F(FriendsOnlineAnswer, AnyMalformedReplyIsNullAndTheNextGoodOneIsListed) {
  command("players 2 Bob");
  game_servers settings = servers(0ms);  // every request refreshes
  settings.deadline = 700ms;
  served_app app(settings);
  int queries = 0;
  for (const char* kind : {"garbage", "short-echo", "bad-echo", "trailing", "truncated", "huge",
                           "flood", "other-port"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(command(std::string("malformed 2 ") + kind), "ok");
    EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"],null]\n");
    ASSERT_EQ(command("normal 2"), "ok");
    EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"],[\"bob\"]]\n");
    queries += 2;
    EXPECT_EQ(command("count"), "count " + std::to_string(queries) + " " + std::to_string(queries));
  }
}

TEST_F(FriendsOnlineAnswer, NamesThatAreNotNicksNeverReachTheAnswer) {
  command("players 1 <script>,a\"b\\c,Имя_игрока,ok_nick");
  command("players 2 ab,--");
  served_app app(servers());
  EXPECT_EQ(online_body(app), "[[\"ok_nick\"],[]]\n");
}

TEST_F(FriendsOnlineAnswer, ASecondRequestWithinTheCacheLifeSendsNoDatagram) {
  served_app app(servers());
  std::string first = online_body(app);
  command("players 1 Someone_Else");
  EXPECT_EQ(online_body(app), first);
  EXPECT_EQ(command("count"), "count 1 1");
}

TEST_F(FriendsOnlineAnswer, ConcurrentRequestsDuringARefreshMakeOneRefresh) {
  command("delay 1 600");
  command("delay 2 600");
  served_app app(servers());
  std::vector<std::string> bodies(6);
  std::vector<std::thread> requests;
  for (auto& body : bodies) {
    requests.emplace_back([&app, &body] {
      auto answer = app.get("online");
      body = answer ? answer->body : "(no answer)";
    });
  }
  for (auto& request : requests) request.join();
  for (const auto& body : bodies) {
    EXPECT_EQ(body, "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  }
  EXPECT_EQ(command("count"), "count 1 1");
}

TEST_F(FriendsOnlineAnswer, AStaleCacheIsRefreshedByTheNextRequest) {
  game_servers settings = servers(1000ms);
  settings.deadline = 500ms;
  served_app app(settings);
  EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  command("players 2 Late_Comer");
  EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  EXPECT_EQ(command("count"), "count 1 1");
  app.os().move_clock(1200ms);
  command("silent 1");
  // A failed query replaces the earlier good list.
  EXPECT_EQ(online_body(app), "[null,[\"late_comer\"]]\n");
  EXPECT_EQ(command("count"), "count 2 2");
}

TEST_F(FriendsOnlineAnswer, TheCacheLifeRunsFromTheEndOfARefresh) {
  // The first world answers a second late, so the refresh ends a second after it began.
  command("delay 1 1000");
  served_app app(servers(25s));
  EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  std::vector<clock_type::time_point> reads = app.os().clock_readings();
  ASSERT_EQ(reads.size(), 2u) << "one reading before the refresh and one after it";
  clock_type::time_point began = reads[0];
  clock_type::time_point ended = reads[1];
  ASSERT_GE(ended - began, 900ms);

  // Past 25 s from the start but within 25 s from the end: still fresh.
  // Moves the app's clock on so that it reads `at` now.
  auto set_clock = [&app](clock_type::time_point at) {
    app.os().move_clock(at - app.os().steady_now());
  };
  set_clock(ended + 25s - 300ms);
  command("players 1 Someone_Else");
  EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  EXPECT_EQ(command("count"), "count 1 1");

  // Past 25 s from the end: the next request refreshes.
  set_clock(ended + 25s + 100ms);
  EXPECT_EQ(online_body(app), "[[\"someone_else\"],[]]\n");
  EXPECT_EQ(command("count"), "count 2 2");
}

// The answer has one slot per world of the list it is given, whatever the number.
TEST_F(FriendsOnlineAnswer, TheAnswerHasOneSlotPerWorldOfItsList) {
  game_servers one = servers();
  one.count = 1;
  served_app app(one);
  EXPECT_EQ(online_body(app), "[[\"some_player1\",\"ivan\",\"ivan\"]]\n");
  EXPECT_EQ(command("count"), "count 1 0");
}

// The log's lines of a game server's failure: port and reason, at most once a minute each.
TEST_F(FriendsOnlineAnswer, AFailingServerIsLoggedOnceAMinuteWithPortAndReason) {
  test::temp_dir folder("kv-online-log");
  ASSERT_TRUE(folder.created());
  ASSERT_TRUE(log::open(folder.path()));
  ASSERT_EQ(command("malformed 1 garbage"), "ok");
  command("silent 2");
  game_servers settings = servers(0ms);  // every request refreshes
  settings.deadline = 300ms;
  served_app app(settings);
  for (int refresh = 0; refresh < 3; ++refresh) {
    EXPECT_EQ(online_body(app), "[null,null]\n");
  }
  EXPECT_EQ(command("count"), "count 3 3");
  // A minute later by the app's clock, each server's failure is logged again.
  app.os().move_clock(61s);
  EXPECT_EQ(online_body(app), "[null,null]\n");
  EXPECT_EQ(command("count"), "count 4 4");

  std::vector<std::string> logged;
  std::istringstream in(test::read_file(folder.path() + "/launcher.log"));
  for (std::string line; std::getline(in, line);) {
    std::string text;
    if (line.find("] page server: ") != std::string::npos) continue;  // the transport's own lines
    ASSERT_TRUE(RE2::FullMatch(line, R"(\S+ \[warning\] \[\d+\] (game server .*))", &text)) << line;
    logged.push_back(text);
  }
  std::sort(logged.begin(), logged.end());
  std::string first = std::to_string(game_.ports[0]);
  std::string second = std::to_string(game_.ports[1]);
  ASSERT_EQ(logged.size(), 4u) << "one line per server for three refreshes, then one more each";
  for (int line = 0; line < 2; ++line) {
    EXPECT_TRUE(RE2::FullMatch(logged[line],
                               "game server port " + first + ": malformed answer of [0-9]+ bytes"))
        << logged[line];
    EXPECT_EQ(logged[2 + line], "game server port " + second + ": no answer within 300 ms");
  }
}

// The system fails one call of a query: that world's slot is null, the other world's list
// stays, and the log says why.
TEST_F(FriendsOnlineAnswer, EverySocketFaultIsANullListForItsWorldOnly) {
  using platform::operation;
  struct case_row {
    const char* name;
    std::function<void(test::faulty_system&)> plan;
    const char* reason;  // after "game server port <port>: "
  };
  const case_row rows[] = {
      {"out of descriptors",
       [](test::faulty_system& os) {
         os.fail(operation::open_udp, 1, std::errc::too_many_files_open);
       },
       "no socket: .+"},
      {"send fails",
       [](test::faulty_system& os) { os.fail(operation::send, 1, std::errc::no_buffer_space); },
       "not sent: .+"},
      {"short send", [](test::faulty_system& os) { os.shorten(operation::send, 1, 5); },
       "not sent: 5 of 11 bytes"},
      {"receive fails",
       [](test::faulty_system& os) {
         os.fail(operation::receive, 1, std::errc::connection_refused);
       },
       "no answer: .+"},
  };
  const std::string listed = R"(["some_player1","ivan","ivan"])";
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    test::temp_dir folder("kv-online-fault");
    ASSERT_TRUE(folder.created());
    ASSERT_TRUE(log::open(folder.path()));
    test::faulty_system os;
    row.plan(os);
    online_cache cache(servers(), os);
    test::test_server server([&cache](http::response& w, http::request&) { cache.answer(w); });
    auto answer = test::send(server.port(), "GET", "/online");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The two queries race for the first call, so either world may be the one that fails.
    std::string failed_first = "[null,[]]\n";
    std::string failed_second = "[" + listed + ",null]\n";
    EXPECT_TRUE(answer->body == failed_first || answer->body == failed_second) << answer->body;
    std::string port = std::to_string(game_.ports[answer->body == failed_first ? 0 : 1]);
    std::string logged = test::read_file(folder.path() + "/launcher.log");
    EXPECT_TRUE(RE2::PartialMatch(
        logged, "\\[warning\\] \\[\\d+\\] game server port " + port + ": " + row.reason + "\n"))
        << logged;
  }
}

TEST_F(FriendsOnlineAnswer, WithoutThreadsBothQueriesRunOnTheRequestingThread) {
  test::faulty_system os;
  os.fail(platform::operation::start_thread, 1, std::errc::resource_unavailable_try_again, 2);
  online_cache cache(servers(), os);
  test::test_server server([&cache](http::response& w, http::request&) { cache.answer(w); });
  auto answer = test::send(server.port(), "GET", "/online");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "[[\"some_player1\",\"ivan\",\"ivan\"],[]]\n");
  EXPECT_EQ(os.calls(platform::operation::start_thread), 2);
  EXPECT_EQ(os.calls(platform::operation::open_udp), 2);
  EXPECT_EQ(command("count"), "count 1 1");
}

TEST(FriendsOnline, QueryRequestBytes) {
  EXPECT_EQ(query_request("127.0.0.1", 7777), std::string("SAMP\x7f\x00\x00\x01\x61\x1e"
                                                          "c",
                                                          11));
  EXPECT_EQ(query_request("203.0.113.7", 7778), std::string("SAMP\xcb\x00\x71\x07\x62\x1e"
                                                            "c",
                                                            11));
  EXPECT_EQ(query_request("127.1", 7777), std::nullopt);
  EXPECT_EQ(query_request("::1", 7777), std::nullopt);
  EXPECT_EQ(query_request("", 7777), std::nullopt);
}

TEST(FriendsOnline, NoServerOrNoAddressIsNoList) {
  std::uint16_t closed_port = 0;
  {
    test::stand_in gone("game-servers/game_servers.py", {"--first-port", "0"});
    closed_port = static_cast<std::uint16_t>(gone.ports.at(0));
  }
  game_servers servers;
  servers.address = "127.0.0.1";
  servers.count = 2;
  servers.deadline = 1s;
  EXPECT_EQ(online(servers, closed_port, platform::real_system()), std::nullopt);
  servers.address = "not-an-address";
  EXPECT_EQ(online(servers, 7777, platform::real_system()), std::nullopt);
}

struct route_case {
  const char* method;
  const char* rest;
  int status;
  std::string_view content_type;
  std::string_view body;
};

TEST(FriendsHandler, RoutesMethodsAndContentTypes) {
  game_servers servers;
  servers.address = "127.0.0.1";
  servers.count = 2;
  servers.first_port = 9;  // never asked by these routes
  served_app app(servers);
  const std::vector<route_case> cases = {
      {"GET", "", 200, "text/html; charset=utf-8", embedded::friends_html},
      {"GET", "friends.js", 200, "application/javascript; charset=utf-8", embedded::friends_js},
      {"POST", "", 405, "text/plain; charset=utf-8", "GET\n"},
      {"POST", "online", 405, "text/plain; charset=utf-8", "GET\n"},
      {"PUT", "friends.js", 405, "text/plain; charset=utf-8", "GET\n"},
      {"get", "", 405, "text/plain; charset=utf-8", "GET\n"},
      {"POST", "nowhere", 405, "text/plain; charset=utf-8", "GET\n"},
      {"GET", "online/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "friends.js/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "friends.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "Online", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "x/online", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.rest + "'");
    auto answer = app.get(c.rest, c.method);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers.value("Content-Type"), c.content_type);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->headers.value("X-Set-Before"), "kept");
    if (c.status != 200) {
      EXPECT_EQ(answer->headers.value("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(answer->headers.contains("Allow"));
    }
  }
}

TEST(FriendsHandler, HeadIsRefusedLikeAnyOtherMethod) {
  game_servers servers;
  servers.address = "127.0.0.1";
  servers.count = 2;
  served_app app(servers);
  for (const char* rest : {"", "online", "friends.js"}) {
    SCOPED_TRACE(rest);
    test::connection connection(app.port());
    ASSERT_TRUE(connection.send(test::request_bytes("HEAD", std::string(kCapability) + rest)));
    auto answer = connection.receive(30s, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 405);
    EXPECT_EQ(answer->headers.value("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace kv::friends
