// The online answer never waits for cabinet traffic: while a world's cabinet route hangs on the
// cabinet site with the world's `mu` held, that world's friends frame still gets its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "friends/friends.h"
#include "gateway/world.h"
#include "support/cabinet_site.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace kv::friends {
namespace {

using namespace std::chrono_literals;

TEST(FriendsStuckWorld, OnlineAnswerDoesNotWaitForTheWorldsCabinetRoute) {
  test::cabinet_site cabinet;
  test::stand_in game("game-servers/game_servers.py",
                      {"--first-port", "0", "--players1", "Ivan_Petrov", "--players2", "Bob"});
  ASSERT_EQ(cabinet.command(R"({"cmd": "override", "method": "GET", "path": "/cabinet/stats", )"
                            R"("head_delay": 4, "status": 200, "body": "late"})"),
            "ok");

  game_servers servers;
  servers.address = "127.0.0.1";
  servers.first_port = static_cast<std::uint16_t>(game.ports.at(0));
  servers.count = 2;
  friends_app app(servers, platform::real_system());
  gateway::cabinet_settings cabinet_settings{cabinet.origin(), test::cabinet_site::ca_file()};
  auto world = gateway::makeWorld("/cabinet/", "Тальмар", cabinet_settings,
                                  std::bind_front(&friends_app::friends, &app));
  ASSERT_TRUE(world);
  test::test_server server([&](http::response& w, http::request& r) { world->ServeHTTP(w, r); });

  std::atomic<bool> cabinet_answered{false};
  std::thread stuck([&] {
    test::send(server.port(), "GET", "/1/home/" + world->token + "/stats");
    cabinet_answered = true;
  });
  // The route holds `mu` from before its upstream request until its answer is written.
  auto waited = std::chrono::steady_clock::now();
  while (cabinet.command(R"({"cmd": "log"})").find("/cabinet/stats") == std::string::npos &&
         std::chrono::steady_clock::now() - waited < 10s) {
    std::this_thread::sleep_for(20ms);
  }

  auto answer = test::send(server.port(), "GET", "/1/friends/" + world->token + "/online");
  bool stuck_meanwhile = !cabinet_answered;
  stuck.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "[[\"ivan_petrov\"],[\"bob\"]]\n");
  EXPECT_EQ(answer->headers.value("Content-Type"), "application/json");
  EXPECT_EQ(answer->headers.value("Cache-Control"), "no-store");  // the world's headers stay
  EXPECT_TRUE(stuck_meanwhile) << "the cabinet route was answered before the online answer";
  EXPECT_TRUE(cabinet_answered);
}

}  // namespace
}  // namespace kv::friends
