// The world handler: security headers, access rules, the frame redirect, the route table and the
// world's lock, seen through the real page server and the stand-in cabinet's request log.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include "gateway/gateway_fixture.h"

namespace kv::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::header_pairs;
using test::http_reply;

constexpr std::string_view kPageOrigin = "http://127.0.0.1:39765";

void expect_security_headers(const http_reply& reply, const std::string& context) {
  EXPECT_EQ(reply.headers.value("Cache-Control"), "no-store") << context;
  EXPECT_EQ(reply.headers.value("Referrer-Policy"), "same-origin") << context;
  EXPECT_EQ(reply.headers.value("X-Content-Type-Options"), "nosniff") << context;
  EXPECT_EQ(reply.headers.value("Content-Security-Policy"), test::kSecurityPolicy) << context;
}

void expect_refusal(const std::optional<http_reply>& reply, const std::string& context,
                    bool head = false) {
  ASSERT_TRUE(reply) << context;
  EXPECT_EQ(reply->status, 403) << context;
  EXPECT_EQ(reply->body, head ? std::string_view() : test::kRefusalBody) << context;
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8") << context;
  expect_security_headers(*reply, context);
}

// HEAD answers carry no body, so the client must be told not to wait for one.
std::optional<http_reply> send_head(std::uint16_t port, std::string_view target) {
  test::connection connection(port);
  if (!connection.send(test::request_bytes("HEAD", target))) return std::nullopt;
  return connection.receive(std::chrono::seconds(10), true);
}

class Access : public ::testing::Test {
 protected:
  // The upstream requests the cabinet site saw since the last call, as "METHOD /path".
  std::vector<std::string> cabinet_requests() {
    std::vector<std::string> seen;
    for (const auto& entry : gateway.cabinet.log()) {
      seen.push_back(entry.at("method").get<std::string>() + " " +
                     entry.at("path").get<std::string>());
    }
    gateway.cabinet.clear_log();
    return seen;
  }

  test::gateway_fixture gateway;
};

TEST(MakeWorld, GivesEachWorldItsOwnFreshToken) {
  cabinet_settings settings{"https://127.0.0.1:1", ""};
  auto first = makeWorld("/cabinet/", "Тальмар", settings, nullptr);
  auto second = makeWorld("/cabinet/irvena/", "Ирвена", settings, nullptr);
  auto again = makeWorld("/cabinet/", "Тальмар", settings, nullptr);
  for (const auto* made : {first.get(), second.get(), again.get()}) {
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->token.size(), 48u);
    EXPECT_EQ(made->token.find_first_not_of("0123456789abcdef"), std::string::npos) << made->token;
    EXPECT_NE(made->client, nullptr);
  }
  EXPECT_NE(first->token, second->token);
  EXPECT_NE(first->token, again->token);
  EXPECT_EQ(first->root, "/cabinet/");
  EXPECT_EQ(second->root, "/cabinet/irvena/");
  EXPECT_EQ(second->name, "Ирвена");
}

TEST(AppTitle, KnowsTheFourApps) {
  EXPECT_EQ(app_title("friends"), "Друзья");
  EXPECT_EQ(app_title("pass"), "Боевой пропуск");
  EXPECT_EQ(app_title("home"), "Госуслуги");
  EXPECT_EQ(app_title("rating"), "Рейтинг");
  for (std::string_view other : {"", "settings", "Home", "home ", "friend"}) {
    EXPECT_EQ(app_title(other), std::nullopt) << other;
  }
}

TEST_F(Access, FrameNavigationIsRedirectedToTheCapabilityPath) {
  header_pairs frame = {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}};
  header_pairs first_values_decide = {{"Sec-Fetch-Dest", "iframe"},
                                      {"Sec-Fetch-Dest", "document"},
                                      {"Sec-Fetch-Site", "same-site"},
                                      {"Sec-Fetch-Site", "cross-site"}};
  struct {
    std::string target;
    header_pairs headers;
    std::string location;
  } cases[] = {
      {"/1/home/", frame, gateway.capability(1, "home")},
      {"/1/friends/", frame, gateway.capability(1, "friends")},
      {"/2/rating/", frame, gateway.capability(2, "rating")},
      {"/2/pass/", frame, gateway.capability(2, "pass")},
      {"/1/home/?retry=1", frame, gateway.capability(1, "home")},
      {"/1/pass/", first_values_decide, gateway.capability(1, "pass")},
  };
  for (const auto& c : cases) {
    auto reply = gateway.send("GET", c.target, c.headers);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 303) << c.target;
    EXPECT_EQ(reply->headers.value("Location"), c.location) << c.target;
    EXPECT_EQ(reply->headers.value("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(reply->body, "<a href=\"" + c.location + "\">See Other</a>.\n\n") << c.target;
    expect_security_headers(*reply, c.target);
  }
  EXPECT_TRUE(cabinet_requests().empty());
}

// Every refusal of the access rules: 403 with the security headers, and no trace at the cabinet.
TEST_F(Access, RefusesWhatTheAccessRulesDoNotAdmit) {
  const std::string good = gateway.capability(1, "home", "finance");
  const std::string& token = gateway.first->token;
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  header_pairs frame = {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}};

  struct {
    std::string name, method, target;
    header_pairs headers;
  } cases[] = {
      {"host localhost", "GET", good, {{"Host", "localhost:39765"}}},
      {"host without port", "GET", good, {{"Host", "127.0.0.1"}}},
      {"host padded port", "GET", good, {{"Host", "127.0.0.1:039765"}}},
      {"host other port", "GET", good, {{"Host", "127.0.0.1:39766"}}},
      {"host ipv6", "GET", good, {{"Host", "[::1]:39765"}}},
      {"host trailing dot", "GET", good, {{"Host", "127.0.0.1.:39765"}}},
      {"two hosts", "GET", good, {{"Host", "127.0.0.1:39765"}, {"Host", "example.com"}}},
      {"two hosts, the right one last",
       "GET",
       good,
       {{"Host", "example.com"}, {"Host", "127.0.0.1:39765"}}},
      {"two right hosts", "GET", good, {{"Host", "127.0.0.1:39765"}, {"Host", "127.0.0.1:39765"}}},
      {"three segments", "GET", "/1/", frame},
      {"three segments app", "GET", "/1/home", frame},
      {"unknown app", "GET", "/1/settings/" + token + "/finance", {}},
      {"unknown app frame", "GET", "/1/settings/", frame},
      {"app case", "GET", "/1/Home/" + token + "/finance", {}},
      {"frame without headers", "GET", "/1/home/", {}},
      {"frame same-origin",
       "GET",
       "/1/home/",
       {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-origin"}}},
      {"frame cross-site",
       "GET",
       "/1/home/",
       {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"frame none", "GET", "/1/home/", {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "none"}}},
      {"frame no dest", "GET", "/1/home/", {{"Sec-Fetch-Site", "same-site"}}},
      {"frame document",
       "GET",
       "/1/home/",
       {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "same-site"}}},
      {"frame second dest",
       "GET",
       "/1/home/",
       {{"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Dest", "iframe"},
        {"Sec-Fetch-Site", "same-site"}}},
      {"frame case",
       "GET",
       "/1/home/",
       {{"Sec-Fetch-Dest", "IFrame"}, {"Sec-Fetch-Site", "same-site"}}},
      {"frame post", "POST", "/1/home/", frame},
      {"frame lower get", "get", "/1/home/", frame},
      {"token without slash", "GET", "/1/home/" + token, {}},
      {"token 47", "GET", "/1/home/" + token.substr(0, 47) + "/finance", {}},
      {"token 49", "GET", "/1/home/" + token + "0/finance", {}},
      {"token upper", "GET", "/1/home/" + upper + "/finance", {}},
      {"token changed", "GET", "/1/home/" + changed + "/finance", {}},
      {"token of world 2", "GET", "/1/home/" + gateway.second->token + "/finance", {}},
      {"token of world 1 in 2", "GET", "/2/home/" + token + "/finance", {}},
      {"friends token wrong", "GET", "/1/friends/" + changed + "/", {}},
      {"token only as query", "GET", "/1/home/x/?token=" + token, {}},
  };
  for (const auto& c : cases) {
    expect_refusal(gateway.send(c.method, c.target, c.headers), c.name);
  }
  expect_refusal(send_head(gateway.server.port(), "/1/home/"), "frame head", true);
  EXPECT_TRUE(cabinet_requests().empty());
}

TEST_F(Access, RequestWithoutHostIsRefused) {
  // An empty Host value leaves the header out of the request altogether.
  auto reply = gateway.send("GET", gateway.capability(1, "home", "finance"), {{"Host", ""}});
  expect_refusal(reply, "no host");
  EXPECT_TRUE(cabinet_requests().empty());
}

// The route table: which requests reach which cabinet exchange, and which are refused. The
// routes' own answers are their modules' concern; the first upstream request shows the choice.
TEST_F(Access, RouteTableChoosesInOrder) {
  header_pairs page = {{"Origin", std::string(kPageOrigin)}};
  header_pairs other_port = {{"Origin", "http://127.0.0.1:39766"}};
  header_pairs page_later = {{"Origin", "null"}, {"Origin", std::string(kPageOrigin)}};
  constexpr std::string_view refused = "403";
  struct {
    std::string method;
    int world;
    std::string app, rest;
    header_pairs headers;
    std::string_view expected;  // "METHOD /path" of the first cabinet request, or "403"
  } cases[] = {
      // 3: complaint posts from the page server.
      {"POST", 1, "home", "complaints", page, "POST /cabinet/complaints"},
      {"POST", 2, "rating", "complaints/admin", page, "POST /cabinet/irvena/complaints/admin"},
      // 4: every other GET of the complaints routes.
      {"GET", 1, "home", "complaints", {}, "GET /cabinet/complaints"},
      {"GET", 1, "pass", "complaints/admin", {}, "GET /cabinet/complaints/admin"},
      {"GET", 2, "home", "complaints/evidence/5", {}, "GET /cabinet/irvena/complaints/evidence/5"},
      // 5: anything else on them.
      {"POST", 1, "home", "complaints/evidence/5", page, refused},
      {"POST", 1, "home", "complaints", {}, refused},
      {"POST", 1, "home", "complaints", other_port, refused},
      {"POST", 1, "home", "complaints", page_later, refused},
      {"PUT", 1, "home", "complaints", page, refused},
      {"get", 1, "home", "complaints", {}, refused},
      {"GET", 1, "home", "complaints/", {}, refused},
      {"GET", 1, "home", "complaints/evidence/", {}, refused},
      {"GET", 1, "home", "complaints/evidence/12/x", {}, refused},
      // 6: skins.
      {"GET", 1, "home", "skin/7.png", {}, "GET /cabinet/skin/7.png"},
      {"GET", 2, "pass", "skin/123.png", {}, "GET /cabinet/irvena/skin/123.png"},
      {"GET", 1, "home", "skin/1234.png", {}, refused},
      {"GET", 1, "home", "skin/a.png", {}, refused},
      {"GET", 1, "home", "skin/7.PNG", {}, refused},
      {"GET", 1, "home", "skin/7xpng", {}, refused},
      {"POST", 1, "home", "skin/7.png", page, refused},
      // 7: documents.
      {"GET", 1, "home", "finance", {}, "GET /cabinet/finance"},
      {"GET", 1, "rating", "stats", {}, "GET /cabinet/stats"},
      {"GET", 2, "home", "property", {}, "GET /cabinet/irvena/property"},
      {"GET", 2, "pass", "organization", {}, "GET /cabinet/irvena/organization"},
      {"POST", 1, "home", "finance", page, refused},
      // 8: posts from anywhere else.
      {"POST", 1, "home", "login", {}, refused},
      {"POST", 1, "home", "login", other_port, refused},
      {"POST", 1, "home", "phone-data", {{"Origin", "http://127.0.0.1:39765/"}}, refused},
      // 9, 10: sign-in, sign-out and data posts.
      {"POST", 1, "home", "login", page, "POST /cabinet/login"},
      {"POST", 2, "rating", "logout", page, "POST /cabinet/irvena/logout"},
      {"POST", 1, "pass", "phone-data", page, "POST /cabinet/phone-data"},
      // 11: other posts.
      {"POST", 1, "home", "", page, refused},
      {"POST", 1, "home", "phone.js", page, refused},
      {"POST", 1, "home", "Login", page, refused},
      // 12: the app root.
      {"GET", 1, "home", "", {}, "GET /cabinet/phone"},
      {"GET", 2, "rating", "", {}, "GET /cabinet/irvena/phone"},
      // 13: the phone page's parts.
      {"GET", 1, "home", "phone.js", {}, "GET /cabinet/phone.js"},
      {"GET", 1, "pass", "phone.css", {}, "GET /cabinet/phone.css"},
      {"GET", 2, "home", "phone-data", {}, "GET /cabinet/irvena/phone-data"},
      // 14: other GETs.
      {"GET", 1, "home", "phone.js/", {}, refused},
      {"GET", 1, "home", "Phone.js", {}, refused},
      {"GET", 1, "home", "login", {}, refused},
      {"GET", 1, "home", "index.html", {}, refused},
      // 15: other methods.
      {"OPTIONS", 1, "home", "", {}, refused},
      {"PUT", 1, "home", "phone-data", page, refused},
      {"DELETE", 1, "home", "finance", {}, refused},
  };
  for (const auto& c : cases) {
    std::string target = gateway.capability(c.world, c.app, c.rest);
    std::string name = c.method + " " + target;
    auto reply = gateway.send(c.method, target, c.headers, c.method == "POST" ? "a=1" : "");
    std::vector<std::string> seen = cabinet_requests();
    if (c.expected == refused) {
      expect_refusal(reply, name);
      EXPECT_TRUE(seen.empty()) << name;
    } else {
      ASSERT_TRUE(reply) << name;
      ASSERT_FALSE(seen.empty()) << name;
      EXPECT_EQ(seen.front(), c.expected) << name;
      // A route may set a policy of its own; the other three stay.
      EXPECT_EQ(reply->headers.value("Cache-Control"), "no-store") << name;
      EXPECT_EQ(reply->headers.value("Referrer-Policy"), "same-origin") << name;
      EXPECT_EQ(reply->headers.value("X-Content-Type-Options"), "nosniff") << name;
      EXPECT_TRUE(reply->headers.contains("Content-Security-Policy")) << name;
    }
  }
  expect_refusal(send_head(gateway.server.port(), gateway.capability(1, "home")), "HEAD root",
                 true);
  EXPECT_TRUE(cabinet_requests().empty());
}

TEST_F(Access, SegmentsAreCutFromTheDecodedPath) {
  auto reply = gateway.send("GET", "/1/home/" + gateway.first->token + "%2Fphone.js");
  ASSERT_TRUE(reply);
  EXPECT_EQ(cabinet_requests(), std::vector<std::string>{"GET /cabinet/phone.js"});
}

// The friends app takes every method and rest path, and the cabinet never hears of it.
TEST_F(Access, FriendsAppGetsEveryFriendsRequest) {
  struct {
    std::string method, rest;
    int status;
  } cases[] = {
      {"GET", "", 200},  {"GET", "friends.js", 200}, {"GET", "finance", 404},
      {"POST", "", 405}, {"HEAD", "login", 405},     {"PUT", "complaints", 405},
  };
  for (const auto& c : cases) {
    std::string target = gateway.capability(1, "friends", c.rest);
    auto reply = c.method == "HEAD" ? send_head(gateway.server.port(), target)
                                    : gateway.send(c.method, target);
    ASSERT_TRUE(reply) << c.method << " " << target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << target;
    expect_security_headers(*reply, target);
  }
  EXPECT_TRUE(cabinet_requests().empty());
}

// While world 1's lock is held, only world 1's cabinet routes wait; everything else is served.
TEST_F(Access, HeldLockStopsOnlyThatWorldsCabinetRoutes) {
  std::unique_lock held(gateway.first->mu);
  struct {
    std::string name, target;
    int status;
  } free_requests[] = {
      {"friends page", gateway.capability(1, "friends"), 200},
      {"world 2 document", gateway.capability(2, "home", "finance"), 401},
      {"wrong token", "/1/home/" + gateway.second->token + "/finance", 403},
      {"unknown app", "/1/nope/" + gateway.first->token + "/", 403},
  };
  // The lock stays held throughout, so a request that waited for it would get no answer at all.
  for (const auto& c : free_requests) {
    auto reply = test::exchange(gateway.server.port(), test::request_bytes("GET", c.target),
                                std::chrono::seconds(10));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
  }
  auto frame = gateway.send("GET", "/1/home/",
                            {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 303);

  // A cabinet route of world 1, and a refusal of its route table, wait for the lock.
  auto document = std::async(std::launch::async, [&] {
    return gateway.send("GET", gateway.capability(1, "home", "finance"));
  });
  auto refusal = std::async(std::launch::async, [&] {
    return gateway.send("GET", gateway.capability(1, "home", "nothing"));
  });
  // They must not be answered while the lock is held: a bounded look, then the lock goes.
  EXPECT_EQ(document.wait_for(milliseconds(800)), std::future_status::timeout);
  EXPECT_EQ(refusal.wait_for(milliseconds(200)), std::future_status::timeout);
  held.unlock();
  auto answered = document.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 401);
  expect_refusal(refusal.get(), "route table refusal");
}

// A cabinet route of world 1 stuck on a slow cabinet answer: the next cabinet route of world 1
// waits for it; world 2, the friends app and refusals do not.
TEST_F(Access, StuckCabinetRouteHoldsUpOnlyItsWorld) {
  ASSERT_TRUE(gateway.cabinet.override_answer({{"method", "GET"},
                                               {"path", "/cabinet/finance"},
                                               {"head_delay", 3},
                                               {"times", 1},
                                               {"status", 200},
                                               {"body", "slow"}}));
  auto started = steady_clock::now();
  auto stuck = std::async(std::launch::async, [&] {
    auto reply = gateway.send("GET", gateway.capability(1, "home", "finance"));
    return std::make_pair(reply, steady_clock::now());
  });
  // Wait until the cabinet has the slow request, so world 1's lock is surely held.
  bool reached = false;
  for (int i = 0; i < 1000 && !reached; ++i) {
    reached = !cabinet_requests().empty();
    if (!reached) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(reached);
  auto waiting = std::async(std::launch::async, [&] {
    auto reply = gateway.send("GET", gateway.capability(1, "pass", "phone-data"));
    return std::make_pair(reply, steady_clock::now());
  });
  for (const std::string& target :
       {gateway.capability(2, "home", "stats"), gateway.capability(1, "friends", "friends.js"),
        "/1/home/" + gateway.second->token + "/", gateway.capability(2, "home", "x")}) {
    auto reply = gateway.send("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(stuck.wait_for(milliseconds(0)), std::future_status::timeout)
        << target << " was answered only after the stuck route";
  }
  auto [stuck_reply, stuck_done] = stuck.get();
  auto [waiting_reply, waiting_done] = waiting.get();
  ASSERT_TRUE(stuck_reply);
  ASSERT_TRUE(waiting_reply);
  EXPECT_GE(stuck_done - started, std::chrono::milliseconds(2900));
  EXPECT_GE(waiting_done, stuck_done - milliseconds(50));
}

}  // namespace
}  // namespace kv::gateway
