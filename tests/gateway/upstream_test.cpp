// The upstream cabinet client against the stand-in cabinet site over real TLS: what goes out,
// what comes back, the size limits, cookies per world and the failure texts.
#include "gateway/upstream.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "gateway/gateway_fixture.h"
#include "gateway/world.h"
#include "startup/page_server_options.h"

namespace kv::gateway {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using test::header_pairs;

// Exactly 6 * 1024 * 1024 bytes. The two directions treat the value itself differently: an
// incoming body of this size is already refused, so 6291455 is the largest that goes out, while an
// answer of this size is kept whole and only what follows is cut.
constexpr std::size_t kLimit = 6291456;

// Calls the client directly, without the page server, so the result keeps the fields that `post`
// cannot bring back, such as `failure` and `as_expected`. The buffer is handed over to the client;
// by default it is an empty string.
upstream_result get(upstream_client& client, std::string_view path, std::string buffer = {}) {
  return client.request(get_of(path), std::move(buffer));
}

// Two worlds' clients and a page server whose handler forwards each request through one of them
// as the worlds do, so posts carry real incoming requests (their bodies read by the real
// transport). The handler takes the upstream path from X-Upstream-Path and the world from X-World.
class Upstream : public ::testing::Test {
 protected:
  // The handler captures `this` and picks a client anew for each request, so one server serves
  // both worlds.
  Upstream()
      : first(test::settings_of(cabinet), "/cabinet/"),
        second(test::settings_of(cabinet), "/cabinet/irvena/"),
        server(
            [this](http::response& w, http::request& r) {
              // Only the exact value "2" picks the second world; a missing header or any other
              // value means the first.
              upstream_client& client = r.headers.value("X-World") == "2" ? second : first;
              std::string path(r.headers.value("X-Upstream-Path"));
              // The incoming request is passed on for a POST only; for any other method `forward`
              // gets a null pointer.
              upstream_result result = forward(client, path, r.method == "POST" ? &r : nullptr);
              w.header().set("Content-Type", "application/octet-stream");
              w.write(result.status, result.body);
            },
            startup::page_server_options()) {}

  // POSTs `body` to the forwarding server; returns the upstream result it passed back.
  upstream_result post(std::string_view path, std::string_view body, header_pairs headers = {},
                       std::string_view target = "/") {
    // The upstream path travels in a header and not in the URL, which leaves `target` free to hold
    // something that must not turn up at the cabinet. `headers` is the method's own copy, so the
    // caller's list does not change.
    headers.emplace_back("X-Upstream-Path", std::string(path));
    auto reply = test::send(server.port(), "POST", target, headers, body);
    // Status 0 marks a page server that gave no reply, so it cannot be taken for an HTTP status
    // that came back through the handler.
    if (!reply) return {0, "no answer"};
    return {reply->status, reply->body};
  }

  // The requests the cabinet site saw since the last call.
  nlohmann::json requests() {
    // Reading also empties the log, so a test must keep the result if it needs it twice, and
    // `seen[0]` is the first request after the previous call. Call it once the exchange has
    // returned.
    nlohmann::json seen = cabinet.log();
    cabinet.clear_log();
    return seen;
  }

  // The order of these members matters, because they are constructed from top to bottom and
  // destroyed in reverse. Both clients take their settings from the running site, and the server's
  // handler uses both clients, so the site comes first and the server last.
  test::cabinet_site cabinet;
  upstream_client first;
  upstream_client second;
  test::test_server server;
};

// Headers a browser view sends that must never reach the cabinet site.
const header_pairs kBrowserHeaders = {
    {"Cookie", "session=stolen; theme=dark"},
    {"Authorization", "Basic dXNlcjpwYXNz"},
    {"User-Agent", "Mozilla/5.0 KavronaView"},
    {"Accept", "text/html"},
    {"Accept-Language", "ru-RU"},
    {"Accept-Encoding", "gzip"},
    {"Origin", "http://127.0.0.1:39765"},
    {"Referer", "http://127.0.0.1:39765/1/home/T/"},
    {"X-Requested-With", "fetch"},
};

// The path is appended to the client's root: an empty path gives the root itself, and
// "complaints?before=40" on "/cabinet/" arrives as path "/cabinet/complaints" with query
// "before=40".
TEST_F(Upstream, GetGoesToOriginRootAndPathWithNoHeaderOfItsOwn) {
  struct {
    upstream_client* client;
    std::string_view path, cabinet_path, query;
  } cases[] = {
      {&first, "phone.js", "/cabinet/phone.js", ""},
      {&first, "", "/cabinet/", ""},
      {&second, "", "/cabinet/irvena/", ""},
      {&second, "phone", "/cabinet/irvena/phone", ""},
      {&first, "complaints?before=40", "/cabinet/complaints", "before=40"},
  };
  for (const auto& c : cases) {
    get(*c.client, c.path);
    nlohmann::json seen = requests();
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0]["method"], "GET") << c.path;
    EXPECT_EQ(seen[0]["path"], c.cabinet_path) << c.path;
    EXPECT_EQ(seen[0]["query"], c.query) << c.path;
    EXPECT_EQ(seen[0]["body_length"], 0) << c.path;
    EXPECT_EQ(test::header_names(seen[0]), std::vector<std::string>{"host"}) << c.path;
  }
}

TEST_F(Upstream, ServedPageComesBackWithStatusAndBytes) {
  upstream_result root = get(first, "");
  EXPECT_EQ(root.status, 200);
  // The token may sit in a form field (`value`) or in a meta element (`content`); either form
  // shows that the real page came through.
  EXPECT_TRUE(
      RE2::PartialMatch(root.body, R"re(name="csrf" (?:value|content)="[a-zA-Z0-9_-]+")re"));
  // Statuses that could tempt a client into special handling: errors, a redirect, an answer
  // without a body and an unusual code. Each must come back as it is, with the non-ASCII text
  // unchanged byte for byte.
  struct {
    int status;
    std::string body;
  } answers[] = {{500, "boom"}, {401, "нужен вход"}, {204, ""}, {302, "moved"}, {418, "x"}};
  for (const auto& answer : answers) {
    ASSERT_TRUE(cabinet.override_answer({{"path", "/cabinet/any"},
                                         {"status", answer.status},
                                         {"body", answer.body},
                                         {"headers", {{"X-Cabinet", "1"}}},
                                         {"times", 1}}));
    upstream_result result = get(first, "any");
    EXPECT_EQ(result.status, answer.status);
    EXPECT_EQ(result.body, answer.body);
  }
}

// The content type depends on the exact path. "complaints" alone passes the incoming type on, and
// sends an empty one if none came; a longer path or a query, as in "complaints/admin" or
// "complaints?before=40", falls back to the form type. "phone-data" is sent as JSON whatever came
// in, and is the only path here that carries the CSRF header, taking the first of two incoming
// values.
TEST_F(Upstream, PostHeadersFollowThePath) {
  struct {
    std::string_view path;
    header_pairs incoming;
    std::string_view content_type;
    // `nullopt` means that the header must be absent, while an empty string means that it must be
    // present without a value, as for "phone-data" when the view sent no token.
    std::optional<std::string_view> csrf;  // X-CSRF-Token sent, if any
    std::string_view cabinet_path, query;
  } cases[] = {
      {"complaints",
       {{"Content-Type", "multipart/form-data; boundary=----kvBoundary42"}},
       "multipart/form-data; boundary=----kvBoundary42",
       std::nullopt,
       "/cabinet/complaints",
       ""},
      {"complaints", {}, "", std::nullopt, "/cabinet/complaints", ""},
      {"complaints/admin",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       "application/x-www-form-urlencoded",
       std::nullopt,
       "/cabinet/complaints/admin",
       ""},
      {"complaints?before=40",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       "application/x-www-form-urlencoded",
       std::nullopt,
       "/cabinet/complaints",
       "before=40"},
      {"phone-data",
       {{"Content-Type", "text/plain"}, {"X-CSRF-Token", "tok-1_A"}, {"X-CSRF-Token", "second"}},
       "application/json",
       "tok-1_A",
       "/cabinet/phone-data",
       ""},
      {"phone-data", {}, "application/json", "", "/cabinet/phone-data", ""},
      {"login",
       {{"Content-Type", "application/json"}, {"X-CSRF-Token", "tok"}},
       "application/x-www-form-urlencoded",
       std::nullopt,
       "/cabinet/login",
       ""},
      {"logout", {}, "application/x-www-form-urlencoded", std::nullopt, "/cabinet/logout", ""},
  };
  // The percent escapes must arrive as typed: decoding and encoding the body again could change
  // both its bytes and its declared length of 34.
  const std::string body = "csrf=a&nick=Tester&password=%D0%BF";
  for (const auto& c : cases) {
    // Each case sends the whole set of browser headers plus its own, so a header that leaks shows
    // up whatever the path.
    header_pairs headers = kBrowserHeaders;
    headers.insert(headers.end(), c.incoming.begin(), c.incoming.end());
    // The query belongs to the page server's own URL. If it leaked, it would show in the upstream
    // query or in Referer, both of which are compared below.
    post(c.path, body, headers, "/forward?secret=1");
    nlohmann::json seen = requests();
    ASSERT_EQ(seen.size(), 1u) << c.path;
    const nlohmann::json& sent = seen[0];
    EXPECT_EQ(sent["method"], "POST") << c.path;
    EXPECT_EQ(sent["path"], c.cabinet_path) << c.path;
    EXPECT_EQ(sent["query"], c.query) << c.path;
    EXPECT_EQ(sent["body"], body) << c.path;

    std::vector<std::string> names = test::header_names(sent);
    // A multiset ignores the order of the headers but counts repeats, so a second Content-Type or
    // both incoming CSRF tokens would fail the comparison just as a stray Cookie would.
    std::multiset<std::string> expected = {"host", "origin", "referer", "content-type",
                                           "content-length"};
    if (c.csrf) expected.insert("x-csrf-token");
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), expected) << c.path;
    // Origin and Referer are among the browser headers too, so these two checks prove that the
    // values were replaced and not passed on.
    EXPECT_EQ(test::header_value(sent, "Origin"), cabinet.origin()) << c.path;
    // Referer is the root of the world and not the page asked for: a post to "complaints/admin"
    // still names "/cabinet/".
    EXPECT_EQ(test::header_value(sent, "Referer"), cabinet.origin() + "/cabinet/") << c.path;
    EXPECT_EQ(test::header_value(sent, "Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(test::header_value(sent, "Content-Length"), std::to_string(body.size())) << c.path;
    if (c.csrf) {
      EXPECT_EQ(test::header_value(sent, "X-CSRF-Token"), *c.csrf) << c.path;
    }
  }
}

TEST_F(Upstream, WorldTwoPostNamesItsOwnRoot) {
  post("login", "a=1", {{"X-World", "2"}});
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/cabinet/irvena/login");
  // Referer follows the root the client was built with; the origin alone would not tell the two
  // worlds apart.
  EXPECT_EQ(test::header_value(seen[0], "Referer"), cabinet.origin() + "/cabinet/irvena/");
}

TEST_F(Upstream, EmptyPostDeclaresZeroLength) {
  post("logout", "");
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  // A POST without a body must still declare its length as zero, not leave the header out.
  EXPECT_EQ(test::header_value(seen[0], "Content-Length"), "0");
  EXPECT_EQ(seen[0]["body_length"], 0);
}

// The client on its own, without a page server: a POST goes out with exactly what it is given.
TEST_F(Upstream, PostCarriesWhatItIsGivenAndNothingElse) {
  // Goes round `forward`, so the rules that choose headers by path do not apply: "phone-data"
  // keeps the text type given here and does not become JSON.
  upstream_result result = first.request({.method = "POST",
                                          .path = "phone-data?x=1",
                                          .body = "{\"a\":1}",
                                          .content_type = "text/plain; charset=koi8-r",
                                          .headers = {{"X-CSRF-Token", ""}, {"X-Extra", "v"}}});
  EXPECT_NE(result.status, 0);
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/cabinet/phone-data");
  EXPECT_EQ(seen[0]["query"], "x=1");
  EXPECT_EQ(seen[0]["body"], "{\"a\":1}");
  std::vector<std::string> names = test::header_names(seen[0]);
  // Even here the client adds Origin and Referer by itself; the caller supplies only the content
  // type and the two extra headers.
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
            (std::multiset<std::string>{"host", "origin", "referer", "content-type",
                                        "content-length", "x-csrf-token", "x-extra"}));
  EXPECT_EQ(test::header_value(seen[0], "Content-Type"), "text/plain; charset=koi8-r");
  // The empty header must really be sent. libcurl takes "Name:" with nothing after it as an order
  // to drop the header, and sends an empty one only when it is written as "Name;".
  EXPECT_EQ(test::header_value(seen[0], "X-CSRF-Token"), "");
  EXPECT_EQ(test::header_value(seen[0], "X-Extra"), "v");
}

// Options of one exchange must not stay on the handle for the next.
TEST_F(Upstream, NothingOfAPostStaysForTheNextGet) {
  // Without an X-World header this goes through `first`, the same client that makes the GET below.
  // `post` returns only after the exchange, so the two do not overlap and the log order is fixed.
  post("phone-data", "{\"a\":1}", {{"X-CSRF-Token", "t"}});
  get(first, "phone.js");
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["method"], "GET");
  EXPECT_EQ(seen[1]["path"], "/cabinet/phone.js");
  EXPECT_EQ(seen[1]["body_length"], 0);
  // The post before this had an Origin, a Referer, a content type and a CSRF token; one of them
  // left on the handle would appear here.
  EXPECT_EQ(test::header_names(seen[1]), std::vector<std::string>{"host"});
}

TEST_F(Upstream, IncomingBodyOfSixMebibytesIsRefusedUnsent) {
  // The largest body that is still forwarded, 6291455 bytes. It must arrive whole, which places
  // the limit exactly between this size and the first one in the loop below.
  std::string largest(kLimit - 1, 'a');
  upstream_result forwarded = post("upload", largest);
  EXPECT_NE(forwarded.status, 400);
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body_length"], kLimit - 1);
  EXPECT_EQ(test::header_value(seen[0], "Content-Length"), std::to_string(kLimit - 1));
  // No "Expect: 100-continue" or any other header of curl's own, however large the body.
  std::vector<std::string> names = test::header_names(seen[0]);
  EXPECT_EQ(
      std::multiset<std::string>(names.begin(), names.end()),
      (std::multiset<std::string>{"host", "origin", "referer", "content-type", "content-length"}));

  // The limit itself is refused too, so the test is "at least", not "more than". The larger sizes
  // show that the answer stays the same further out.
  for (std::size_t size : {kLimit, kLimit + 1, kLimit + 100000}) {
    upstream_result refused = post("upload", std::string(size, 'a'));
    EXPECT_EQ(refused.status, 400) << size;
    EXPECT_EQ(refused.body, "Ошибка размера") << size;
  }
  // Checked once after the loop: the log was emptied before it, so a single forwarded body of the
  // three would show.
  EXPECT_TRUE(requests().empty());
}

// A cut answer is not a failure: the status stays 200 and the first 6291456 bytes are kept. An
// answer of 6291457 bytes thus loses one byte, and one of 7340032 loses 1048576.
TEST_F(Upstream, AnswerBodyIsCutAtSixMebibytes) {
  struct {
    std::size_t size, kept;
  } cases[] = {
      {kLimit - 1, kLimit - 1}, {kLimit, kLimit}, {kLimit + 1, kLimit}, {7 * 1024 * 1024, kLimit}};
  for (const auto& c : cases) {
    ASSERT_TRUE(cabinet.override_answer(
        {{"path", "/cabinet/big"}, {"status", 200}, {"body_size", c.size}, {"times", 1}}));
    upstream_result result = get(first, "big");
    EXPECT_EQ(result.status, 200) << c.size;
    EXPECT_EQ(result.body.size(), c.kept) << c.size;
    // Counting the filler byte proves that the kept part consists of the site's bytes alone; the
    // size would also be right for a body padded with something else.
    EXPECT_EQ(std::count(result.body.begin(), result.body.end(), 'x'),
              static_cast<std::ptrdiff_t>(c.kept))
        << c.size;
  }
}

// The cases cover old text longer than the answer, a buffer far larger than needed, an empty one
// that has to grow, and an empty answer. The last is the easiest to get wrong: with no bytes
// arriving, the old 100 must still be gone.
TEST_F(Upstream, LentBufferGivesOnlyItsMemoryToTheBody) {
  struct {
    std::string lent;
    std::size_t answer_size;
  } cases[] = {{"left over from the last answer", 3},
               {std::string(1024 * 1024, 'y'), 10},
               {"", 2 * 1024 * 1024},
               {std::string(100, 'y'), 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(cabinet.override_answer(
        {{"path", "/cabinet/lent"}, {"status", 200}, {"body_size", c.answer_size}, {"times", 1}}));
    upstream_result result = get(first, "lent", c.lent);
    EXPECT_EQ(result.status, 200) << c.answer_size;
    EXPECT_EQ(result.body, std::string(c.answer_size, 'x')) << c.answer_size;
  }
}

// The comparison while the body arrives must say "the same" only for the whole expected body:
// not for a prefix of it, one more byte, one other byte (at the start, deep inside a later piece
// or the last), or a body cut at the limit.
TEST_F(Upstream, AnswerIsComparedWithTheExpectedBodyWhileItArrives) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto xs = [](std::size_t size) { return std::string(size, 'x'); };
  // `at` must be less than `size`, since the byte is replaced in place and the length stays the
  // same.
  auto with_y_at = [&](std::size_t size, std::size_t at) {
    std::string text = xs(size);
    text[at] = 'y';
    return text;
  };
  // In the last row the kept 6291456 bytes equal the expected body, yet the verdict is false,
  // because the site sent one byte more. An empty expected body matches an empty answer only.
  struct {
    std::size_t answer_size;
    std::string expected;
    bool as_expected;
  } cases[] = {
      {kMiB, xs(kMiB), true},
      {0, "", true},
      {3, xs(3), true},
      {kMiB, xs(kMiB - 1), false},
      {kMiB - 1, xs(kMiB), false},
      {kMiB, with_y_at(kMiB, 0), false},
      {kMiB, with_y_at(kMiB, kMiB / 2 + 7), false},
      {kMiB, with_y_at(kMiB, kMiB - 1), false},
      {3, "", false},
      {kLimit + 1, xs(kLimit), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cabinet.override_answer({{"path", "/cabinet/compared"},
                                         {"status", 200},
                                         {"body_size", c.answer_size},
                                         {"times", 1}}));
    upstream_request outgoing = get_of("compared");
    outgoing.expected_body = c.expected;
    upstream_result result = first.request(outgoing);
    EXPECT_EQ(result.status, 200) << c.answer_size;
    // The comparison only reports: the body comes back in full, up to the limit, even when it
    // differs from the first byte on.
    EXPECT_EQ(result.body, xs(std::min(c.answer_size, kLimit))) << c.answer_size;
    EXPECT_EQ(result.as_expected, c.as_expected)
        << c.answer_size << " against " << c.expected.size();
  }
}

// The watch of an arriving body sees it grow, each time by what came, to the whole body (cut at
// the limit), and is told where it stops being the expected one.
TEST_F(Upstream, ArrivingBodyIsShownAsItGrows) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto xs = [](std::size_t size) { return std::string(size, 'x'); };
  // In the second row the expected text has 524295 'x', one 'y' and 524280 'x', 1048576 in all, so
  // its length equals the answer's and only the one byte differs. The watch hears "as expected" up
  // to 524295 bytes and "not" from then on.
  struct {
    std::size_t answer_size;
    std::string expected;
    std::size_t same_up_to;  // the watch is told "as expected" while no more has arrived
  } cases[] = {
      {kMiB, xs(kMiB), kMiB},
      {kMiB, xs(kMiB / 2 + 7) + "y" + xs(kMiB / 2 - 8), kMiB / 2 + 7},
      {kMiB, "", 0},
      {3, xs(3), 3},
      {kLimit + 1, xs(kLimit), kLimit},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cabinet.override_answer({{"path", "/cabinet/watched"},
                                         {"status", 200},
                                         {"body_size", c.answer_size},
                                         {"times", 1}}));
    std::vector<std::pair<std::size_t, bool>> seen;
    bool all_x = true;
    upstream_request outgoing = get_of("watched");
    outgoing.expected_body = c.expected;
    // Each call is given the whole body so far, not just the newest piece, which is why its size
    // can be compared with `same_up_to` directly.
    outgoing.on_arrival = [&](std::string_view arrived, bool as_expected) {
      all_x = all_x && arrived.find_first_not_of('x') == std::string_view::npos;
      seen.emplace_back(arrived.size(), as_expected);
    };
    upstream_result result = first.request(outgoing);
    ASSERT_EQ(result.status, 200) << c.answer_size;
    const std::size_t whole = std::min(c.answer_size, kLimit);
    EXPECT_EQ(result.body.size(), whole);
    EXPECT_TRUE(all_x) << c.answer_size;
    // Stops the test here if the watch was never called, since `back()` on an empty vector is
    // undefined.
    ASSERT_FALSE(seen.empty()) << c.answer_size;
    EXPECT_EQ(seen.back().first, whole) << c.answer_size;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (k > 0) {
        // Strictly greater: a call that brings nothing new is an error, also after the body has
        // reached the limit and further bytes are dropped.
        EXPECT_GT(seen[k].first, seen[k - 1].first) << c.answer_size;
      }
      // How the body is split into pieces is not fixed, so the verdict is worked out from each
      // size seen. For the cut answer it stays true to the end, since the watch sees only the kept
      // bytes, although the final `as_expected` for such an answer is false.
      EXPECT_EQ(seen[k].second, seen[k].first <= c.same_up_to)
          << c.answer_size << " at " << seen[k].first;
    }
  }
}

TEST_F(Upstream, RedirectIsAnsweredNotFollowedAndItsCookieKept) {
  // The cookie's path "/cabinet/" also covers "/cabinet/irvena/", so in a shared store it would go
  // out with the second world's requests as well. Its absence there therefore proves separate
  // stores and is not an effect of the path.
  ASSERT_TRUE(
      cabinet.override_answer({{"path", "/cabinet/jump"},
                               {"status", 302},
                               {"headers",
                                {{"Set-Cookie", "probe=one; Path=/cabinet/; Secure; HttpOnly"},
                                 {"Location", "/cabinet/landing"}}},
                               {"body", "moved along"},
                               {"times", 1}}));
  upstream_result jump = get(first, "jump");
  EXPECT_EQ(jump.status, 302);
  EXPECT_EQ(jump.body, "moved along");
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 1u);  // the Location was not fetched

  // The cookie goes with the world's later requests, GET and POST, and replaces the browser's.
  get(first, "phone");
  // The browser headers include a Cookie of their own; the exact comparison below fails if it is
  // sent in place of the stored one or joined to it.
  post("phone-data", "{}", kBrowserHeaders);
  get(second, "phone");
  seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(test::header_value(seen[0], "Cookie"), "probe=one");
  EXPECT_EQ(test::header_value(seen[1], "Cookie"), "probe=one");
  EXPECT_EQ(test::header_value(seen[2], "Cookie"), std::nullopt);  // the other world's store
}

TEST_F(Upstream, SignInLivesInItsWorldOnly) {
  // The page is fetched through the same client that later signs in, so the token and any cookie
  // set with the page belong together.
  upstream_result root = get(first, "");
  std::string csrf;
  ASSERT_TRUE(RE2::PartialMatch(root.body,
                                R"re(name="csrf" (?:value|content)="([a-zA-Z0-9_-]+)")re", &csrf));
  EXPECT_EQ(get(first, "phone").status, 401);

  // Goes through the page server but ends at `first`, so the session it gains is visible to the
  // direct calls on that client below.
  upstream_result signed_in = post("login", "csrf=" + csrf + "&nick=Tester&password=kavrona&code=");
  EXPECT_EQ(signed_in.status, 302);
  EXPECT_EQ(get(first, "phone").status, 200);
  // The second world is asked both directly and through the page server, while the first is still
  // signed in.
  EXPECT_EQ(get(second, "phone").status, 401);
  EXPECT_EQ(post("phone-data", "{}", {{"X-World", "2"}}).status, 401);

  EXPECT_EQ(post("logout", "csrf=" + csrf).status, 302);
  EXPECT_EQ(get(first, "phone").status, 401);
}

TEST_F(Upstream, ACookieEngineThatCannotBeEnabledGivesNoConnection) {
  // The last argument is asked about curl options by number, and returning true makes that option
  // count as refused. Here the cookie option is refused every time, so the client never gets a
  // usable handle.
  upstream_client cookieless(test::settings_of(cabinet), "/cabinet/",
                             [](int option) { return option == CURLOPT_COOKIELIST; });
  upstream_request posted = get_of("phone");
  posted.method = "POST";
  for (const upstream_request& outgoing : {get_of("phone"), posted}) {
    upstream_result result = cookieless.request(outgoing);
    EXPECT_EQ(result.status, 502);
    EXPECT_EQ(result.body, "Нет связи с кабинетом");
    // This text differs from the one for a refused option of a single exchange, although status
    // and body are the same.
    EXPECT_EQ(result.failure, "no curl handle");
  }
  EXPECT_EQ(requests().size(), 0u) << "no exchange without cookies";
}

// Each option the client sets, refused once: the 502 text without an exchange, and the next
// exchange of the same client goes out whole.
TEST_F(Upstream, AnOptionCurlRefusesGivesNoConnectionAndTheNextExchangeWorks) {
  // The flag tells whether the option is set only for a POST. With a GET such an option would
  // never be asked about, and the refusal would not happen.
  const std::vector<std::pair<CURLoption, bool>> options = {
      {CURLOPT_ERRORBUFFER, false},
      {CURLOPT_URL, false},
      {CURLOPT_PROTOCOLS_STR, false},
      {CURLOPT_REDIR_PROTOCOLS_STR, false},
      {CURLOPT_NOSIGNAL, false},
      {CURLOPT_CONNECTTIMEOUT_MS, false},
      {CURLOPT_TIMEOUT_MS, false},
      {CURLOPT_FOLLOWLOCATION, false},
      {CURLOPT_CAINFO, false},
      {CURLOPT_HEADERFUNCTION, false},
      {CURLOPT_WRITEFUNCTION, false},
      {CURLOPT_HTTPHEADER, false},
      {CURLOPT_HTTPGET, false},
      {CURLOPT_POST, true},
      {CURLOPT_POSTFIELDSIZE_LARGE, true},
      {CURLOPT_POSTFIELDS, true},
  };
  for (const auto& [option, posted] : options) {
    SCOPED_TRACE("option " + std::to_string(option));
    // Declared before the client because the client's callback refers to it and must not outlive
    // it.
    bool refused = false;
    upstream_client client(test::settings_of(cabinet), "/cabinet/",
                           [&, refused_option = option](int asked) {
                             // Refuses the chosen option the first time only; `refused` then stays
                             // true, so the next exchange of the same client gets every option.
                             if (asked != refused_option || refused) return false;
                             refused = true;
                             return true;
                           });
    upstream_request outgoing = get_of("login");
    if (posted) outgoing.method = "POST";
    upstream_result result = client.request(outgoing);
    // Proves that the client really asked about this option. Without it, an option the client no
    // longer sets would be harder to tell from a wrong result.
    EXPECT_TRUE(refused);
    EXPECT_EQ(result.status, 502);
    EXPECT_EQ(result.body, "Нет связи с кабинетом");
    EXPECT_EQ(result.failure, "curl refused an option");
    EXPECT_EQ(requests().size(), 0u);

    // A GET in every round, also after a refused POST, so a half-prepared post must not show in
    // the next exchange.
    upstream_result next = get(client, "");
    EXPECT_EQ(next.status, 200);
    nlohmann::json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/cabinet/");
  }
}

// libcurl itself refuses a URL longer than 8,000,000 bytes.
TEST_F(Upstream, AnUpstreamPathCurlWillNotTakeGivesNoConnection) {
  // The path alone is already one byte over, so the result does not depend on how long the origin
  // and the root are.
  upstream_result result = get(first, std::string(8'000'001, 'a'));
  EXPECT_EQ(result.status, 502);
  EXPECT_EQ(result.body, "Нет связи с кабинетом");
  EXPECT_EQ(result.failure, "curl refused an option");
  EXPECT_EQ(requests().size(), 0u);
  EXPECT_EQ(get(first, "").status, 200);
}

TEST_F(Upstream, HostileOrMissingCabinetGivesNoConnection) {
  ASSERT_TRUE(cabinet.override_answer({{"path", "/cabinet/garbage"}, {"garbage", true}}));
  ASSERT_TRUE(cabinet.override_answer({{"path", "/cabinet/endless"}, {"endless_headers", true}}));
  upstream_client untrusted({cabinet.origin(), ""}, "/cabinet/");  // the system roots only
  // The CA file is the right one here, so the failure comes from the connection and not from the
  // certificate.
  upstream_client nobody({"https://127.0.0.1:1", KV_TEST_CA_DIR "/ca.pem"}, "/cabinet/");
  // Takes the port from the site's own origin, the part after the last colon, and changes only the
  // scheme. Something does listen there, so the failure is about "http" and not about a missing
  // server.
  upstream_client plain_http(
      {"http://127.0.0.1:" + cabinet.origin().substr(cabinet.origin().rfind(':') + 1),
       KV_TEST_CA_DIR "/ca.pem"},
      "/cabinet/");
  struct {
    std::string name;
    upstream_client* client;
    std::string_view path;
  } cases[] = {
      {"garbage", &first, "garbage"},      {"endless headers", &first, "endless"},
      {"unknown CA", &untrusted, "phone"}, {"nobody listening", &nobody, "phone"},
      {"not https", &plain_http, "phone"},
  };
  for (const auto& c : cases) {
    auto started = steady_clock::now();
    upstream_result result = get(*c.client, c.path);
    EXPECT_EQ(result.status, 502) << c.name;
    EXPECT_EQ(result.body, "Нет связи с кабинетом") << c.name;
    // One second above the 14 s allowed to an exchange, so even headers that never end cannot hold
    // the caller longer.
    EXPECT_LT(steady_clock::now() - started, seconds(15)) << c.name;
  }
  // The refused certificate and the refused scheme sent nothing that the site could log.
  nlohmann::json seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/cabinet/garbage");
  EXPECT_EQ(seen[1]["path"], "/cabinet/endless");
  // The handle still works after a failed exchange.
  EXPECT_EQ(get(first, "").status, 200);
}

// The whole exchange has 14 s: a head that never comes and a body that is still arriving give
// the two different texts, both close to 14 s after the start.
struct timeout_case {
  const char* name;
  // Fields merged into the answer the site is told to give; each case adds the one that makes it
  // slow.
  nlohmann::json misbehaviour;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `timeout_case`. Without it a failing case would be printed as raw bytes.
void PrintTo(const timeout_case& test_case, std::ostream* out) {
  *out << test_case.name;
}

class UpstreamTimeout : public Upstream, public ::testing::WithParamInterface<timeout_case> {};

TEST_P(UpstreamTimeout, EndsAfterFourteenSeconds) {
  // A copy, because the parameter is const and the common fields are added to it.
  nlohmann::json fields = GetParam().misbehaviour;
  fields["path"] = "/cabinet/slow";
  fields["status"] = 200;
  fields["body_size"] = 4000;
  ASSERT_TRUE(cabinet.override_answer(fields));
  auto started = steady_clock::now();
  upstream_result result = get(first, "slow");
  auto took = steady_clock::now() - started;
  EXPECT_EQ(result.status, 502);
  EXPECT_EQ(result.body, GetParam().text);
  // The lower bound catches an exchange given up too early, the upper one a limit that does not
  // cover the whole exchange. A client without a limit would get its held head after 15 s, inside
  // these bounds, but with status 200.
  EXPECT_GT(took, std::chrono::milliseconds(13500));
  EXPECT_LT(took, std::chrono::milliseconds(15500));
}

// The text depends on whether the head has arrived, not on whether any of the body has:
// "body_held" gets the loading text as "body_dripping" does. The names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamTimeout,
    ::testing::Values(timeout_case{"head_held", {{"head_delay", 15}}, "Нет связи с кабинетом"},
                      timeout_case{"body_dripping", {{"drip", 20}}, "Ошибка загрузки"},
                      timeout_case{"body_held", {{"body_delay", 15}}, "Ошибка загрузки"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kv::gateway
