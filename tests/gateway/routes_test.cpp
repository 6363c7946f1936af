// Complaints, evidence, skins, documents and the phone script, style and data through the real
// page server, dispatcher and worlds, against the stand-in cabinet over TLS on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets.h"
#include "friends/friends.h"
#include "gateway/dispatcher.h"
#include "gateway/phone_rewrite.h"
#include "gateway/world.h"
#include "startup/page_server_options.h"
#include "support/cabinet_site.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace kv::gateway {
namespace {

using json = nlohmann::json;

constexpr std::string_view kOrigin = "http://127.0.0.1:39765";
constexpr std::string_view kComplaintPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors http://127.0.0.1:*";
constexpr std::string_view kEvidencePolicy = "default-src 'none'; sandbox";
constexpr std::string_view kPageServerPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors http://127.0.0.1:*; form-action 'self'; base-uri 'none'";
constexpr std::string_view kRefusal = "Нет доступа\n";

std::string complaint_prefix(const std::string& capability) {
  return "<style>body{background:#121923;color:white;font:16px system-ui;padding:20px}"
         "a{color:#ffb75a}textarea,button{padding:9px;max-width:95%}</style><a href=\"" +
         capability + "\">\u2190 Госуслуги</a>";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A file of the stand-in cabinet as it serves it to world `world_folder`: the world's own copy or
// the shared one, a text file with the world's values of worlds.json in place of its placeholders.
std::string site_file(const std::string& world_folder, const std::string& name) {
  const std::string site = std::string(KV_SOURCE_DIR) + "/tools/cabinet/site/";
  std::ifstream in(site + world_folder + "/" + name, std::ios::binary);
  if (!in) in.open(site + "common/" + name, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!name.ends_with(".html")) return text;
  std::ifstream worlds_file(site + "worlds.json");
  const json worlds = json::parse(worlds_file);
  for (const auto& [key, value] : worlds.at(world_folder).items()) {
    text = replace_all(text, "{{" + key + "}}", value.get<std::string>());
  }
  return text;
}

std::size_t write_to_string(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The cabinet root page fetched straight from the stand-in, as the login page's csrf source.
std::string fetch_directly(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, test::cabinet_site::ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  CURLcode outcome = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return outcome == CURLE_OK ? body : std::string();
}

// One answer header for an override: the stand-in takes a list of [name, value] pairs.
json header(const std::string& name, const std::string& value) {
  return json::array({json::array({name, value})});
}

class ContentRoutes : public ::testing::Test {
 protected:
  ContentRoutes()
      : settings_{cabinet_.origin(), test::cabinet_site::ca_file()},
        friends_(friends::game_servers{"127.0.0.1", friends::kFirstGamePort,
                                       std::chrono::seconds(2), std::chrono::seconds(25), 2},
                 platform::real_system()),
        first_(makeWorld("/cabinet/", "Тальмар", settings_,
                         std::bind_front(&friends::friends_app::friends, &friends_))),
        second_(makeWorld("/cabinet/irvena/", "Ирвена", settings_,
                          std::bind_front(&friends::friends_app::friends, &friends_))),
        server_(make_dispatcher({first_.get(), second_.get()}), startup::page_server_options()) {}

  world& of(int number) { return number == 1 ? *first_ : *second_; }
  std::string root_of(int number) { return number == 1 ? "/cabinet/" : "/cabinet/irvena/"; }
  std::string capability(int number, const std::string& app = "home") {
    return "/" + std::to_string(number) + "/" + app + "/" + of(number).token + "/";
  }

  std::optional<test::http_reply> get(int number, const std::string& rest,
                                      const std::string& app = "home") {
    return test::send(server_.port(), "GET", capability(number, app) + rest);
  }
  std::optional<test::http_reply> post(int number, const std::string& rest, const std::string& body,
                                       test::header_pairs headers = {}) {
    headers.emplace_back("Origin", std::string(kOrigin));
    return test::send(server_.port(), "POST", capability(number) + rest, headers, body);
  }

  void command(const json& message) { ASSERT_EQ(cabinet_.command(message.dump()), "ok"); }
  void override_answer(json answer) { ASSERT_TRUE(cabinet_.override_answer(std::move(answer))); }
  // The requests the cabinet received since the last call.
  json take_log() { return cabinet_.take_log(); }

  // Signs world `number` in through the gateway's login route, with the csrf token of the
  // cabinet's root page.
  void sign_in(int number) {
    std::string page = fetch_directly(settings_.origin + root_of(number));
    std::string csrf;
    ASSERT_TRUE(RE2::PartialMatch(page, "name=\"csrf\" value=\"([A-Za-z0-9_-]+)\"", &csrf));
    auto reply = post(number, "login", "csrf=" + csrf + "&nick=Ivan_Petrov&password=kavrona&code=",
                      {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 303);
    ASSERT_EQ(reply->headers.value("Location"), capability(number));
  }

  test::cabinet_site cabinet_;
  cabinet_settings settings_;
  friends::friends_app friends_;
  std::unique_ptr<world> first_;
  std::unique_ptr<world> second_;
  test::test_server server_;
};

void expect_security_headers(const test::http_reply& reply) {
  EXPECT_EQ(reply.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(reply.headers.value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(reply.headers.value("X-Content-Type-Options"), "nosniff");
}

void expect_refusal(const std::optional<test::http_reply>& reply, const std::string& what) {
  ASSERT_TRUE(reply) << what;
  EXPECT_EQ(reply->status, 403) << what;
  EXPECT_EQ(reply->body, kRefusal) << what;
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8") << what;
}

// ---- Complaint pages ----

TEST_F(ContentRoutes, ComplaintPageOfWorldOneIsRewrittenUnderThePrefix) {
  auto reply = get(1, "complaints");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kComplaintPagePolicy);
  expect_security_headers(*reply);

  const std::string cap = capability(1);
  const std::string& body = reply->body;
  ASSERT_TRUE(body.starts_with(complaint_prefix(cap))) << body.substr(0, 300);
  for (const std::string& expected :
       {"action=\"" + cap + "complaints\"", "href=\"" + cap + "complaints/admin\"",
        "href=\"" + cap + "complaints/evidence/12\"", "href=\"" + cap + "complaints/evidence/13\"",
        "href=\"" + cap + "complaints?before=40\"", "<a href=\"" + cap + "\">Личный кабинет</a>",
        "<a href=\"" + cap + "\">Правила сервера</a>"}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(body.find("/cabinet/"), std::string::npos);
  // Everything else of the cabinet's page is passed on as it came.
  std::string expected = site_file("talmar", "complaints.html");
  for (const auto& [link, moved] : std::vector<std::pair<std::string, std::string>>{
           {"\"/cabinet/complaints", "\"" + cap + "complaints"},
           {"\"/cabinet/phone\"", "\"" + cap + "\""},
           {"\"/cabinet/rules\"", "\"" + cap + "\""}}) {
    expected = replace_all(expected, link, moved);
  }
  EXPECT_EQ(body, complaint_prefix(cap) + expected);
}

TEST_F(ContentRoutes, ComplaintPageOfWorldTwoMovesItsOwnLinks) {
  // World 2's root is "/cabinet/irvena/": its complaint links follow the capability path, its
  // other cabinet links and world 1's lead to the app root; only double-quoted href values and
  // the complaints texts move.
  override_answer({{"method", "GET"},
                   {"path", "/cabinet/irvena/complaints/admin"},
                   {"status", 200},
                   {"body",
                    "<a href=\"/cabinet/irvena/complaints\">c</a>"
                    "<a href=\"/cabinet/irvena/complaints/evidence/7\">e</a>"
                    "<a href=\"/cabinet/irvena/phone\">p</a>"
                    "<a href=\"/cabinet/complaints\">w1</a>"
                    "<a href='/cabinet/irvena/rules'>q</a>"
                    "<form action=\"/cabinet/irvena/complaints/admin\">"
                    "<a href=\"/cabinet/irvena/\">root</a><a href=\"/cabinet/\">top</a>"
                    "<a href=\"https://example.org/cabinet/x\">out</a>"
                    "text /cabinet/irvena/complaints $1 \\0"}});
  const std::string cap = capability(2, "pass");
  auto reply = get(2, "complaints/admin", "pass");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            complaint_prefix(cap) + "<a href=\"" + cap + "complaints\">c</a>" + "<a href=\"" + cap +
                "complaints/evidence/7\">e</a>" + "<a href=\"" + cap + "\">p</a>" + "<a href=\"" +
                cap + "\">w1</a>" + "<a href='/cabinet/irvena/rules'>q</a>" + "<form action=\"" +
                cap + "complaints/admin\">" + "<a href=\"" + cap + "\">root</a><a href=\"" + cap +
                "\">top</a>" + "<a href=\"https://example.org/cabinet/x\">out</a>" + "text " + cap +
                "complaints $1 \\0");
}

TEST_F(ContentRoutes, ComplaintPageInWindows1251HasItsLinksRewrittenAndItsBytesKept) {
  // "Правила" and "Жалоба" in Windows-1251: bytes that are not UTF-8, in a link and in the text.
  const std::string rules("\xCF\xF0\xE0\xE2\xE8\xEB\xE0");
  const std::string complaint("\xC6\xE0\xEB\xEE\xE1\xE0");
  const std::string upstream_body = "<a href=\"/cabinet/" + rules + "\">" + rules + "</a>" +
                                    complaint + "<a href=\"/cabinet/x\xFF\">y</a>" +
                                    "<a href=\"/cabinet/complaints/" + rules + "\">c</a>";
  std::string hex;
  for (unsigned char c : upstream_body) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  override_answer(
      {{"method", "GET"}, {"path", "/cabinet/complaints"}, {"status", 200}, {"body_hex", hex}});
  const std::string cap = capability(1);
  auto reply = get(1, "complaints");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, complaint_prefix(cap) + "<a href=\"" + cap + "\">" + rules + "</a>" +
                             complaint + "<a href=\"" + cap + "\">y</a>" + "<a href=\"" + cap +
                             "complaints/" + rules + "\">c</a>");
}

TEST_F(ContentRoutes, WorldTwoSitePageLeadsIntoWorldTwo) {
  auto reply = get(2, "complaints");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const std::string cap = capability(2);
  EXPECT_NE(reply->body.find("href=\"" + cap + "complaints/evidence/12\""), std::string::npos);
  EXPECT_NE(reply->body.find("<a href=\"" + cap + "\">Личный кабинет</a>"), std::string::npos);
  EXPECT_EQ(reply->body.find("/cabinet/"), std::string::npos);
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/cabinet/irvena/complaints");
}

TEST_F(ContentRoutes, QueryRuleDecidesWhatReachesTheCabinet) {
  struct query_case {
    std::string query;
    std::string forwarded;
  };
  const query_case cases[] = {
      {"before=17", "before=17"}, {"before=17&x=1", ""}, {"before=", ""}, {"page=2", ""},
      {"before=1a", ""},          {"x=1&before=17", ""},
  };
  for (const auto& c : cases) {
    take_log();
    auto reply = test::send(server_.port(), "GET", capability(1) + "complaints?" + c.query);
    ASSERT_TRUE(reply) << c.query;
    EXPECT_EQ(reply->status, 200) << c.query;
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u) << c.query;
    EXPECT_EQ(log[0]["path"], "/cabinet/complaints") << c.query;
    EXPECT_EQ(log[0]["query"], c.forwarded) << c.query;
  }
}

TEST_F(ContentRoutes, ForwardedPostAnsweredWithARedirectBecomesSeeOther) {
  // The stand-in takes posts to a page and answers 302 to the page itself.
  struct post_case {
    std::string target;
    std::string location;
    std::string upstream_query;
  };
  const post_case cases[] = {
      {"complaints", "complaints", ""},
      {"complaints?before=17", "complaints?before=17", "before=17"},
      {"complaints?before=17&x=1", "complaints", ""},
      {"complaints?page=2", "complaints", ""},
      {"complaints/admin", "complaints/admin", ""},
  };
  for (const auto& c : cases) {
    take_log();
    auto reply = post(1, c.target, "admin=Admin_Kirill&text=%D0%B6%D0%B0%D0%BB%D0%BE%D0%B1%D0%B0",
                      {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 303) << c.target;
    EXPECT_EQ(reply->headers.value("Location"), capability(1) + c.location) << c.target;
    EXPECT_EQ(reply->body, "") << c.target;
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u) << c.target;
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["query"], c.upstream_query) << c.target;
    EXPECT_EQ(log[0]["body"], "admin=Admin_Kirill&text=%D0%B6%D0%B0%D0%BB%D0%BE%D0%B1%D0%B0");
  }
}

TEST_F(ContentRoutes, ForwardedPostAnsweredOtherwiseIsShownAsAComplaintPage) {
  const std::string cap = capability(2);
  override_answer(
      {{"method", "POST"},
       {"path", "/cabinet/irvena/complaints"},
       {"status", 200},
       {"times", 1},
       {"body", "<p>Жалоба принята. <a href=\"/cabinet/irvena/complaints\">Назад</a>"}});
  std::string multipart =
      "--kvb\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nDM\r\n--kvb--\r\n";
  auto reply =
      post(2, "complaints", multipart, {{"Content-Type", "multipart/form-data; boundary=kvb"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kComplaintPagePolicy);
  EXPECT_EQ(reply->body, complaint_prefix(cap) + "<p>Жалоба принята. <a href=\"" + cap +
                             "complaints\">Назад</a>");
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], multipart);

  override_answer({{"method", "POST"},
                   {"path", "/cabinet/irvena/complaints"},
                   {"status", 303},
                   {"times", 1},
                   {"headers", header("Location", "/cabinet/irvena/elsewhere")}});
  reply = post(2, "complaints", multipart, {{"Content-Type", "multipart/form-data; boundary=kvb"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
  EXPECT_EQ(reply->headers.value("Location"), cap + "complaints");

  override_answer({{"method", "POST"},
                   {"path", "/cabinet/irvena/complaints/admin"},
                   {"status", 500},
                   {"times", 1},
                   {"body", "сбой"}});
  reply = post(2, "complaints/admin", "text=x");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, complaint_prefix(cap) + "сбой");
}

TEST_F(ContentRoutes, GetAnsweredWithARedirectIsAComplaintPageWithoutLocation) {
  override_answer({{"method", "GET"},
                   {"path", "/cabinet/complaints"},
                   {"status", 302},
                   {"headers", header("Location", "/cabinet/")},
                   {"body", "<a href=\"/cabinet/\">Found</a>."}});
  auto reply = get(1, "complaints");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_FALSE(reply->headers.contains("Location"));
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply->body,
            complaint_prefix(capability(1)) + "<a href=\"" + capability(1) + "\">Found</a>.");
}

TEST_F(ContentRoutes, UpstreamFailureIsAComplaintPageWithItsStatus) {
  override_answer({{"path", "/cabinet/complaints"}, {"garbage", true}});
  auto reply = get(1, "complaints");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kComplaintPagePolicy);
  EXPECT_EQ(reply->body, complaint_prefix(capability(1)) + "Нет связи с кабинетом");

  reply = post(1, "complaints", std::string(6 * 1024 * 1024, 'x'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, complaint_prefix(capability(1)) + "Ошибка размера");
}

TEST_F(ContentRoutes, ComplaintRefusalsNeverReachTheCabinet) {
  take_log();
  struct refusal_case {
    std::string method;
    std::string rest;
    bool with_origin;
  };
  const refusal_case cases[] = {
      {"POST", "complaints/evidence/12", true},
      {"POST", "complaints", false},
      {"PUT", "complaints", true},
      {"HEAD", "complaints", false},
      {"get", "complaints", false},
      {"GET", "complaints/", false},
      {"GET", "complaints/evidence/", false},
      {"GET", "complaints/evidence/12/x", false},
      {"GET", "complaints/other", false},
      {"GET", "Complaints", false},
  };
  for (const auto& c : cases) {
    test::header_pairs headers;
    if (c.with_origin) headers.emplace_back("Origin", std::string(kOrigin));
    std::string what = c.method + " " + c.rest;
    if (c.method == "HEAD") {
      auto reply = test::exchange(server_.port(),
                                  test::request_bytes("HEAD", capability(1) + c.rest, headers));
      ASSERT_TRUE(reply) << what;
      EXPECT_EQ(reply->status, 403) << what;
      continue;
    }
    expect_refusal(test::send(server_.port(), c.method, capability(1) + c.rest, headers, ""), what);
  }
  EXPECT_EQ(take_log().size(), 0u);
}

// ---- Evidence files ----

TEST_F(ContentRoutes, EvidenceIsSniffedAndSandboxed) {
  struct evidence_case {
    int world;
    std::string number;
    std::string file;
    std::string type;
  };
  const evidence_case cases[] = {
      {1, "12", "talmar/complaints/evidence/12", "image/png"},
      {1, "13", "talmar/complaints/evidence/13.html", "text/html; charset=utf-8"},
      {2, "12", "irvena/complaints/evidence/12", "image/png"},
      {2, "13", "irvena/complaints/evidence/13.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.world, "complaints/evidence/" + c.number);
    ASSERT_TRUE(reply) << c.file;
    EXPECT_EQ(reply->status, 200) << c.file;
    EXPECT_EQ(reply->headers.value("Content-Type"), c.type) << c.file;
    EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kEvidencePolicy) << c.file;
    expect_security_headers(*reply);
    std::string folder = c.file.substr(0, c.file.find('/'));
    EXPECT_EQ(reply->body, site_file(folder, c.file.substr(folder.size() + 1))) << c.file;
  }
}

TEST_F(ContentRoutes, EvidenceTypeComesFromTheBytesNotTheCabinet) {
  // The cabinet's own type is dropped; bytes without a known signature or text are binary.
  override_answer({{"method", "GET"},
                   {"path", "/cabinet/complaints/evidence/5"},
                   {"status", 200},
                   {"headers", header("Content-Type", "image/png")},
                   {"body", "\x01\x02 not a picture"}});
  auto reply = get(1, "complaints/evidence/5");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply->body, "\x01\x02 not a picture");

  override_answer({{"method", "GET"},
                   {"path", "/cabinet/complaints/evidence/6"},
                   {"status", 200},
                   {"body", "Игрок написал: <b>привет</b>"}});
  reply = get(1, "complaints/evidence/6");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ContentRoutes, EvidenceWithoutStatus200IsAComplaintPage) {
  auto reply = get(2, "complaints/evidence/99");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kComplaintPagePolicy);
  EXPECT_TRUE(reply->body.starts_with(complaint_prefix(capability(2))));
}

// ---- Skins ----

TEST_F(ContentRoutes, SkinsArePngOnly) {
  struct skin_case {
    int world;
    std::string rest;
    int status;
    std::string file;  // the body for 200
  };
  const skin_case cases[] = {
      {1, "skin/7.png", 200, "talmar/skin/7.png"},
      {1, "skin/123.png", 200, "talmar/skin/123.png"},
      {2, "skin/48.png", 200, "irvena/skin/48.png"},
      {1, "skin/66.png", 403, ""},  // a JPEG body
      {2, "skin/66.png", 403, ""},
      {1, "skin/5.png", 403, ""},  // the cabinet has no such skin: 404
      {1, "skin/1234.png", 403, ""},
      {1, "skin/7.PNG", 403, ""},
      {1, "skin/a.png", 403, ""},
      {1, "skin/7.png/", 403, ""},
  };
  for (const auto& c : cases) {
    auto reply = get(c.world, c.rest);
    ASSERT_TRUE(reply) << c.rest;
    EXPECT_EQ(reply->status, c.status) << c.rest;
    expect_security_headers(*reply);
    if (c.status == 200) {
      EXPECT_EQ(reply->headers.value("Content-Type"), "image/png") << c.rest;
      std::string folder = c.file.substr(0, c.file.find('/'));
      EXPECT_EQ(reply->body, site_file(folder, c.file.substr(folder.size() + 1))) << c.rest;
      // Skins keep the page server's own policy.
      EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kPageServerPolicy);
    } else {
      expect_refusal(reply, c.rest);
    }
  }
  // The pattern refuses before the cabinet is asked.
  auto log = take_log();
  std::vector<std::string> asked;
  for (const auto& entry : log) asked.push_back(entry["path"]);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"/cabinet/skin/7.png", "/cabinet/skin/123.png",
                                      "/cabinet/irvena/skin/48.png", "/cabinet/skin/66.png",
                                      "/cabinet/irvena/skin/66.png", "/cabinet/skin/5.png"}));
}

TEST_F(ContentRoutes, SkinRefusedOnUpstreamFailureOrOtherMethod) {
  // Override answers are text, so a non-200 answer cannot carry a real PNG here; the 200 case
  // with a JPEG body above covers the signature check.
  override_answer({{"method", "GET"}, {"path", "/cabinet/skin/8.png"}, {"status", 500}});
  expect_refusal(get(1, "skin/8.png"), "500");
  override_answer({{"method", "GET"},
                   {"path", "/cabinet/skin/9.png"},
                   {"status", 302},
                   {"headers", header("Location", "/cabinet/skin/7.png")}});
  auto reply = get(1, "skin/9.png");
  expect_refusal(reply, "302");
  EXPECT_FALSE(reply->headers.contains("Location"));
  override_answer({{"method", "GET"}, {"path", "/cabinet/skin/10.png"}, {"garbage", true}});
  expect_refusal(get(1, "skin/10.png"), "no answer");
  expect_refusal(post(1, "skin/7.png", ""), "POST");
}

// ---- Documents ----

TEST_F(ContentRoutes, DocumentsPassTheCabinetStatusAndBodyAsPlainText) {
  // Not signed in: the cabinet answers 401 with its own page, passed on unchanged.
  override_answer({{"method", "GET"},
                   {"path", "/cabinet/finance"},
                   {"status", 401},
                   {"times", 1},
                   {"headers", header("Content-Type", "text/html; charset=utf-8")},
                   {"body", "<h1>Нужен вход</h1>"}});
  auto reply = get(1, "finance");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kPageServerPolicy);
  EXPECT_EQ(reply->body, "<h1>Нужен вход</h1>");

  for (const std::string document : {"stats", "finance", "property", "organization"}) {
    reply = get(2, document, "rating");
    ASSERT_TRUE(reply) << document;
    EXPECT_EQ(reply->status, 401) << document;
    EXPECT_NE(reply->body.find("Войдите в кабинет."), std::string::npos) << document;
  }
}

TEST_F(ContentRoutes, DocumentsOfASignedInWorld) {
  sign_in(1);
  for (const std::string document : {"stats", "finance", "property", "organization"}) {
    auto reply = get(1, document);
    ASSERT_TRUE(reply) << document;
    EXPECT_EQ(reply->status, 200) << document;
    EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8") << document;
    EXPECT_EQ(reply->body, site_file("talmar", document + ".html")) << document;
    // World 2 has its own sign-in.
    reply = get(2, document);
    ASSERT_TRUE(reply) << document;
    EXPECT_EQ(reply->status, 401) << document;
  }
}

TEST_F(ContentRoutes, DocumentOfAnUnreachableCabinetIsItsFailureText) {
  override_answer({{"method", "GET"}, {"path", "/cabinet/stats"}, {"garbage", true}});
  auto reply = get(1, "stats");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, "Нет связи с кабинетом");
}

// ---- Phone script, style sheet and data ----

TEST_F(ContentRoutes, PhoneScriptIsRewrittenInOrderThenTheCompactScriptAppended) {
  // Entry 7 takes the season call out first; entry 8 writes a new pass branch and entry 15 puts
  // the season call back before the first render only.
  const std::string script =
      "function render(p){let h='';if(p==='pass')h+=season();if(p==='bonus')h+=bonus();"
      "s.innerHTML=h;}function again(){s.innerHTML=h;}";
  override_answer({{"method", "GET"}, {"path", "/cabinet/irvena/phone.js"}, {"body", script}});
  auto reply = get(2, "phone.js", "pass");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.value("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(reply->headers.value("Content-Security-Policy"), kPageServerPolicy);
  EXPECT_EQ(reply->body,
            "function render(p){let h='';if(p==='pass')h+=bonus();"
            "if(p==='pass')h+=season();s.innerHTML=h;addDocs(p);}function again(){s.innerHTML=h;}" +
                std::string(embedded::compact_js));
}

// The rewrite of the last fetched script is kept for the next fetch of the same bytes: each
// answer must still follow the script the cabinet sends at that moment.
TEST_F(ContentRoutes, EachPhoneScriptAnswerFollowsTheScriptFetchedForIt) {
  const std::string first = "function a(){if(p==='pass')h+=season();s.innerHTML=h;}";
  const std::string second = "function b(){s.innerHTML=h;}";
  const std::vector<std::string> fetches = {first, first, second, second, first, "", "", first};
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    SCOPED_TRACE(i);
    override_answer({{"method", "GET"}, {"path", "/cabinet/phone.js"}, {"body", fetches[i]}});
    auto reply = get(1, "phone.js");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, rewrite_phone_script(fetches[i], embedded::compact_js));
  }
}

// The login page's script comes from the program, for every cabinet app, without the cabinet.
TEST_F(ContentRoutes, TheLoginScriptIsServedByTheProgram) {
  take_log();
  for (const char* app : {"home", "pass", "rating"}) {
    auto reply = get(1, "login.js", app);
    ASSERT_TRUE(reply) << app;
    EXPECT_EQ(reply->status, 200) << app;
    EXPECT_EQ(reply->headers.value("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(reply->body, std::string(embedded::login_js));
  }
  expect_refusal(post(1, "login.js", ""), "POST");
  expect_refusal(get(1, "login.js/"), "login.js/");
  EXPECT_EQ(take_log().size(), 0u);
}

TEST_F(ContentRoutes, PhoneStyleAndDataAreServed) {
  const std::string style = "main{color:red}";
  const std::string data = "{\"nick\":\"Ivan_Petrov\",\"level\":14,\"bytes\":\"\\u00e9\"}";
  override_answer({{"method", "GET"}, {"path", "/cabinet/phone.css"}, {"body", style}});
  override_answer({{"method", "GET"}, {"path", "/cabinet/phone-data"}, {"body", data}});

  auto reply = get(1, "phone.css");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(reply->body, style + std::string(embedded::compact_css));

  reply = get(1, "phone-data");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.value("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, data);
}

TEST_F(ContentRoutes, PhoneRoutesAskToRefreshOnUpstreamFailure) {
  struct failure_case {
    std::string rest;
    json answer;  // empty: the stand-in's own answer
    int status;
  };
  const failure_case cases[] = {
      {"phone-data", {}, 401},  // not signed in
      {"phone.js", {{"status", 401}, {"body", "function f(){}"}}, 401},
      {"phone.js", {{"status", 302}, {"headers", header("Location", "/cabinet/")}}, 302},
      {"phone.css", {{"status", 500}, {"body", "main{}"}}, 500},
      {"phone.js", {{"garbage", true}}, 502},
      {"phone.css", {{"status", 404}, {"body", "нет"}}, 404},
  };
  for (const auto& c : cases) {
    command({{"cmd", "clear"}});
    if (!c.answer.empty()) {
      json answer = c.answer;
      answer["path"] = "/cabinet/" + c.rest;
      override_answer(answer);
    }
    auto reply = get(1, c.rest);
    ASSERT_TRUE(reply) << c.rest;
    EXPECT_EQ(reply->status, c.status) << c.rest << " " << c.answer.dump();
    EXPECT_EQ(reply->body, "Обновите раздел\n") << c.rest;
    EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8") << c.rest;
    EXPECT_FALSE(reply->headers.contains("Location")) << c.rest;
    expect_security_headers(*reply);
  }
}

TEST_F(ContentRoutes, EveryRouteAnswers502WhenTheCabinetIsDown) {
  cabinet_.kill();
  for (const std::string rest : {"phone.js", "phone.css", "phone-data"}) {
    auto reply = get(1, rest);
    ASSERT_TRUE(reply) << rest;
    EXPECT_EQ(reply->status, 502) << rest;
    EXPECT_EQ(reply->body, "Обновите раздел\n") << rest;
  }
  auto reply = get(2, "complaints");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, complaint_prefix(capability(2)) + "Нет связи с кабинетом");
  expect_refusal(get(2, "skin/7.png"), "skin");
  reply = get(2, "organization");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, "Нет связи с кабинетом");
}

}  // namespace
}  // namespace kv::gateway
