// The dispatcher: clean-path redirects, the two world prefixes, the bare world paths and 404.
#include "gateway/dispatcher.h"

#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"

namespace kv::gateway {
namespace {

TEST(CleanPath, RootsAndResolvesDotSegmentsKeepingTheTrailingSlash) {
  struct {
    std::string_view path, clean;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/1/home/", "/1/home/"},
      {"/1//home/", "/1/home/"},
      {"//1/home", "/1/home"},
      {"/1/./home/", "/1/home/"},
      {"/1/home/.", "/1/home"},
      {"/1/home/../pass/", "/1/pass/"},
      {"/1/home/T/x/..", "/1/home/T"},
      {"/1/../", "/"},
      {"/../../1/", "/1/"},
      {"/1/home/T//phone.js", "/1/home/T/phone.js"},
      {"/1/home/T/phone.js//", "/1/home/T/phone.js/"},
      {"1/home/", "/1/home/"},
      {"/1/..home/.x/", "/1/..home/.x/"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.path), c.clean) << c.path;
}

// The redirect body's anchor carries the Location HTML-escaped.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class Dispatcher : public ::testing::Test {
 protected:
  test::gateway_fixture gateway;
};

TEST_F(Dispatcher, RedirectsToCleanPathKeepingQuery) {
  struct {
    std::string_view method, target, location;
  } cases[] = {
      {"GET", "/1", "/1/"},
      {"GET", "/2", "/2/"},
      {"GET", "/1?x=1&y=2", "/1/?x=1&y=2"},
      {"POST", "/2?retry=1", "/2/?retry=1"},
      {"GET", "//1/home/", "/1/home/"},
      {"GET", "/1//home/?retry=1", "/1/home/?retry=1"},
      {"GET", "/1/./home/", "/1/home/"},
      {"GET", "/1/friends/../home/", "/1/home/"},
      {"GET", "/1/home/T//phone.js", "/1/home/T/phone.js"},
      {"PUT", "/1/home/T/x/..", "/1/home/T"},
      {"GET", "/3/../1/home/", "/1/home/"},
      // The check runs on the decoded path: escaped slashes and dots count as written.
      {"GET", "/1/home/T%2F%2Fphone.js", "/1/home/T/phone.js"},
      {"GET", "/1/home/%2E%2E/pass/", "/1/pass/"},
      // The clean path is escaped again for the Location.
      {"GET", "/1//%D0%B0%20b/", "/1/%D0%B0%20b/"},
      {"GET", "/1//a%3Fb", "/1/a%3Fb"},
      {"GET", "/1//a%23b", "/1/a%23b"},
  };
  for (const auto& c : cases) {
    auto reply = gateway.send(c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 301) << c.target;
    EXPECT_EQ(reply->headers.value("Location"), c.location) << c.target;
    EXPECT_FALSE(reply->headers.contains("Content-Security-Policy")) << c.target;
    if (c.method == "GET") {
      EXPECT_EQ(reply->body,
                "<a href=\"" + html_escaped(c.location) + "\">Moved Permanently</a>.\n\n")
          << c.target;
    } else {
      EXPECT_EQ(reply->body, "") << c.target;
    }
  }
}

TEST_F(Dispatcher, AnswersOtherPaths404WithoutSecurityHeaders) {
  for (std::string_view target : {"/", "/favicon.ico", "/3/home/", "/12/home/", "/1home/", "/10"}) {
    auto reply = gateway.send("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->body, "404 page not found\n") << target;
    EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply->headers.value("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_FALSE(reply->headers.contains("Cache-Control")) << target;
    EXPECT_FALSE(reply->headers.contains("Content-Security-Policy")) << target;
    EXPECT_FALSE(reply->headers.contains("Referrer-Policy")) << target;
  }
}

TEST_F(Dispatcher, HandsWorldPrefixesToTheirWorlds) {
  // A frame navigation is answered by the world with its own token: that shows which world got it.
  test::header_pairs frame = {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}};
  auto one = gateway.send("GET", "/1/home/", frame);
  auto two = gateway.send("GET", "/2/home/", frame);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->headers.value("Location"), gateway.capability(1, "home"));
  EXPECT_EQ(two->headers.value("Location"), gateway.capability(2, "home"));
  // Prefixes are matched on the decoded path.
  auto escaped = gateway.send("GET", "/%32/rating/", frame);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->headers.value("Location"), gateway.capability(2, "rating"));
  // Any method and any Host reach the world, which refuses them with its headers set.
  auto odd = gateway.send("DELETE", "/1/", {{"Host", "example.com"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 403);
  EXPECT_EQ(odd->headers.value("Cache-Control"), "no-store");
}

TEST_F(Dispatcher, EscapesNonAsciiQueryBytesInTheCleanPathRedirect) {
  struct {
    std::string_view target, location;
  } cases[] = {
      {"/1//home/?q=\xd0\xb0&r=\xff", "/1/home/?q=%D0%B0&r=%FF"},
      {"/2?name=\xc3\xa9", "/2/?name=%C3%A9"},
      // Bytes below 0x80 stay as the client wrote them, escapes included.
      {"/1/./home/?a=%41&b=~", "/1/home/?a=%41&b=~"},
  };
  for (const auto& c : cases) {
    auto reply = gateway.send("GET", c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 301) << c.target;
    EXPECT_EQ(reply->headers.value("Location"), c.location) << c.target;
  }
}

// The asterisk form names no resource: it is sent to the clean path "/*", which is no world's.
TEST_F(Dispatcher, TheAsteriskTargetIsRedirectedToAPathThatAnswers404) {
  for (std::string_view method : {"OPTIONS", "GET"}) {
    auto reply = gateway.send(method, "*");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 301) << method;
    EXPECT_EQ(reply->headers.value("Location"), "/%2A") << method;
    EXPECT_FALSE(reply->headers.contains("Content-Security-Policy")) << method;
  }
  auto followed = gateway.send("GET", "/%2A");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 404);
  EXPECT_EQ(followed->body, "404 page not found\n");
}

// An absolute-form target names its host itself, and that host counts as the request's Host
// whether a Host field came or not.
TEST_F(Dispatcher, AnAbsoluteFormTargetWithoutAHostFieldIsServedByItsAuthority) {
  struct {
    const char* name;
    std::string authority;
    std::string host_field;  // "" sends none
    int status;
  } cases[] = {
      {"the page server's authority, no Host field", "127.0.0.1:39765", "", 200},
      {"another authority, no Host field", "localhost:39765", "", 403},
      {"another authority over the right Host field", "localhost:39765", "127.0.0.1:39765", 403},
  };
  for (const auto& c : cases) {
    std::string target = "http://" + c.authority + gateway.capability(1, "friends");
    auto reply = gateway.send("GET", target, {{"Host", c.host_field}});
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->headers.value("Cache-Control"), "no-store") << c.name << ": a world answered";
    if (c.status == 403) {
      EXPECT_EQ(reply->body, test::kRefusalBody) << c.name;
    }
  }
  // The dispatcher itself takes any Host, or none.
  auto unclean = gateway.send("GET", "http://127.0.0.1:39765//1/home/?a=\xc3\xa9", {{"Host", ""}});
  ASSERT_TRUE(unclean);
  EXPECT_EQ(unclean->status, 301);
  EXPECT_EQ(unclean->headers.value("Location"), "/1/home/?a=%C3%A9");
}

// The cabinet routes wait for the world's lock and the cabinet site, the online answer for the
// game servers: those are served on a worker. Everything else is answered on the event loop. Only
// a cabinet route's answer may be as large as the cabinet site's longest body.
TEST(MayBlock, IsSaidByTheRouteOfEachPathWithTheMostItsAnswerHolds) {
  constexpr std::size_t kCabinet = kUpstreamBodyLimit + kAnswerHeadAllowance;
  struct {
    std::string_view path;
    bool blocks;
    std::size_t bound;
  } cases[] = {
      {"/1/home/T/", true, kCabinet},
      {"/2/pass/T/phone.js", true, kCabinet},
      {"/1/home/", true, kCabinet},
      {"/1/friends/T/online", true, kSmallAnswerBound},
      {"/2/friends/T/online", true, kSmallAnswerBound},
      {"/1/friends/T/", false, kSmallAnswerBound},
      {"/2/friends/T/friends.js", false, kSmallAnswerBound},
      {"/1/friends/", false, kSmallAnswerBound},
      {"/1", false, kSmallAnswerBound},
      {"/", false, kSmallAnswerBound},
      {"/3/home/T/", false, kSmallAnswerBound},
  };
  for (const auto& entry : cases) {
    http::request r;
    r.path = std::string(entry.path);
    EXPECT_EQ(may_block(r), entry.blocks) << entry.path;
    EXPECT_EQ(answer_bound(r), entry.bound) << entry.path;
  }
}

}  // namespace
}  // namespace kv::gateway
