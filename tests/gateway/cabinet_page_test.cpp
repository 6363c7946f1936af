// The app root, sign-in, sign-out and the phone data post, through the real page server and
// worlds against the stand-in cabinet site over TLS.
#include "gateway/cabinet_page.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_fixture.h"
#include "gateway/login_page.h"
#include "gateway/login_page_text.h"
#include "platform/log.h"
#include "support/temp_dir.h"

namespace kv::test {
namespace {

using nlohmann::json;

constexpr std::string_view kFirstVisit = "Вход нужен только для личных данных и наград.";
constexpr std::string_view kFailure =
    "Вход не выполнен. Проверьте ник, пароль и код или повторите позже.";
constexpr std::string_view kPageServerOrigin = "http://127.0.0.1:39765";

// The csrf token a login page carries, or "" when it carries none.
std::string token_of(std::string_view page) {
  constexpr std::string_view marker = "name=\"csrf\" value=\"";
  std::size_t start = page.find(marker);
  if (start == std::string_view::npos) return {};
  start += marker.size();
  return std::string(page.substr(start, page.find('"', start) - start));
}

class CabinetPage : public testing::Test {
 protected:
  std::optional<http_reply> get(int world, std::string_view app, std::string_view query = {}) {
    std::string target = gateway.capability(world, app);
    if (!query.empty()) target += "?" + std::string(query);
    return gateway.send("GET", target);
  }

  std::optional<http_reply> post(int world, std::string_view rest, std::string_view body,
                                 header_pairs headers = {}) {
    headers.emplace_back("Origin", kPageServerOrigin);
    return gateway.send("POST", gateway.capability(world, "home", rest), headers, body);
  }

  // Signs world `world` in through the gateway's own login page, as the browser would.
  std::string sign_in(int world, std::string_view password = "kavrona") {
    auto page = get(world, "home");
    if (!page || page->status != 200) return {};
    std::string token = token_of(page->body);
    auto answer =
        post(world, "login",
             "csrf=" + token + "&nick=Ivan_Petrov&password=" + std::string(password) + "&code=",
             {{"Content-Type", "application/x-www-form-urlencoded"}});
    return answer ? std::string(answer->headers.value("Location")) : std::string();
  }

  void override_root_page(std::string_view body, int status = 200) {
    ASSERT_TRUE(gateway.cabinet.override_answer(
        {{"method", "GET"}, {"path", "/cabinet/"}, {"status", status}, {"body", body}}));
  }

  void override_phone(json fields) {
    fields["path"] = "/cabinet/phone";
    ASSERT_TRUE(gateway.cabinet.override_answer(fields));
  }

  gateway_fixture gateway;
};

void expect_security_headers(const http_reply& reply) {
  EXPECT_EQ(reply.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(reply.headers.value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(reply.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.headers.value("Content-Security-Policy"), test::kSecurityPolicy);
}

TEST_F(CabinetPage, LoginPageAnswers200WithTheWorldsValues) {
  struct app_case {
    int world;
    std::string_view app;
    std::string_view name;
    std::string_view title;
  };
  for (const app_case& c : {app_case{1, "home", "Тальмар", "Госуслуги"},
                            app_case{1, "pass", "Тальмар", "Боевой пропуск"},
                            app_case{2, "rating", "Ирвена", "Рейтинг"}}) {
    SCOPED_TRACE(c.app);
    auto reply = get(c.world, c.app);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers.value("Content-Type"), "text/html; charset=utf-8");
    expect_security_headers(*reply);
    std::string token = token_of(reply->body);
    EXPECT_GE(token.size(), 20u);
    EXPECT_EQ(reply->body, test::login_page_text(c.name, c.title, kFirstVisit, token));
  }
  // The phone page was asked first, then the root page of the world's own cabinet.
  json log = gateway.cabinet.log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4]["path"], "/cabinet/irvena/phone");
  EXPECT_EQ(log[5]["path"], "/cabinet/irvena/");
}

TEST_F(CabinetPage, RetryParameterChoosesTheInfoText) {
  struct retry_case {
    std::string_view query;
    std::string_view info;
  };
  for (const retry_case& c :
       {retry_case{"", kFirstVisit}, retry_case{"retry=", kFirstVisit},
        retry_case{"retry", kFirstVisit}, retry_case{"retry=1", kFailure},
        retry_case{"retry=0", kFailure}, retry_case{"retry=%20", kFailure},
        retry_case{"other=1", kFirstVisit}, retry_case{"retry=1&retry=", kFailure},
        retry_case{"retry=&retry=1", kFirstVisit}}) {
    SCOPED_TRACE(c.query);
    auto reply = get(1, "home", c.query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("<p>" + std::string(c.info) + "</p>"), std::string::npos);
  }
}

TEST_F(CabinetPage, CsrfTokenIsTheFirstMatchOfThePattern) {
  struct csrf_case {
    std::string_view root_page;
    std::string_view token;  // "" when the login cannot be opened
  };
  const csrf_case cases[] = {
      {R"(<meta name="csrf" content="first-1"><input name="csrf" value="second">)", "first-1"},
      {R"(<input type="hidden" name="csrf" value="Ab_9-z">)", "Ab_9-z"},
      {R"(<input name="csrf" value="bad!token"><meta name="csrf" content="good_one">)", "good_one"},
      {R"(<input name="csrf" value="bad!token">)", ""},
      {R"(<input name="csrf" value="a+b">)", ""},
      {R"(<input name="csrf" value="">)", ""},
      {R"(<input name="csrf"  value="two_blanks">)", ""},
      {R"(<input name='csrf' value='single'>)", ""},
      {R"(<input name="CSRF" value="upper">)", ""},
      {R"(<input name="csrf" data="x">)", ""},
  };
  for (const csrf_case& c : cases) {
    SCOPED_TRACE(c.root_page);
    override_root_page(c.root_page);
    auto reply = get(1, "home");
    ASSERT_TRUE(reply);
    if (c.token.empty()) {
      EXPECT_EQ(reply->status, 502);
      EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->body, "Не удалось открыть вход. Повторите позже.\n");
      expect_security_headers(*reply);
    } else {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(token_of(reply->body), c.token);
    }
  }
}

TEST_F(CabinetPage, RootPageThatIsNot200CannotOpenTheLogin) {
  for (json fields : {json{{"status", 500}, {"body", R"(name="csrf" value="tok")"}},
                      json{{"status", 302},
                           {"headers", {{"Location", "/cabinet/"}}},
                           {"body", R"(name="csrf" value="tok")"}},
                      json{{"garbage", true}}}) {
    SCOPED_TRACE(fields.dump());
    fields["path"] = "/cabinet/";
    ASSERT_TRUE(gateway.cabinet.override_answer(fields));
    auto reply = get(1, "home");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "Не удалось открыть вход. Повторите позже.\n");
  }
}

TEST_F(CabinetPage, PhonePageGetsTheModeAndTheSignOutLabel) {
  override_phone({{"status", 200},
                  {"body",
                   "<body class=\"phone\"><button>Аккаунт</button>"
                   "<p>Аккаунт</button></p><body>x</body><body id=\"second\">"}});
  auto reply = get(1, "pass");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.value("Content-Type"), "text/html; charset=utf-8");
  expect_security_headers(*reply);
  EXPECT_EQ(reply->body,
            "<body data-mode=\"pass\" class=\"phone\"><button>Выйти</button>"
            "<p>Аккаунт</button></p><body>x</body><body data-mode=\"pass\" id=\"second\">");
  // A signed-in phone page needs no root page.
  EXPECT_EQ(gateway.cabinet.log().size(), 1u);
}

TEST_F(CabinetPage, PhonePageFailuresShowTheCabinetAsUnavailable) {
  const json answers[] = {
      {{"status", 302}, {"headers", {{"Location", "/cabinet/"}}}, {"body", "moved"}},
      {{"status", 500}, {"body", "<body class=\"x\">"}},
      {{"status", 403}, {"body", "no"}},
      {{"garbage", true}},
  };
  for (const json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    override_phone(answer);
    auto reply = get(1, "home");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, "Кабинет временно недоступен\n");
    expect_security_headers(*reply);
    EXPECT_EQ(reply->headers.value("Location"), "");
  }
}

TEST_F(CabinetPage, SignInShowsThePhonePage) {
  std::string location = sign_in(1);
  EXPECT_EQ(location, gateway.capability(1, "home"));

  json log = gateway.cabinet.log();
  ASSERT_FALSE(log.empty());
  const json& login = log.back();
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["path"], "/cabinet/login");
  EXPECT_EQ(header_value(login, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_NE(login["body"].get<std::string>().find("&nick=Ivan_Petrov&password=kavrona&code="),
            std::string::npos);

  auto phone = get(1, "home");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->status, 200);
  EXPECT_NE(phone->body.find("<body data-mode=\"home\" class=\"phone\">"), std::string::npos);
  EXPECT_NE(phone->body.find("Выйти</button>"), std::string::npos);
  EXPECT_EQ(phone->body.find("Аккаунт</button>"), std::string::npos);

  // One sign-in serves every app of the world.
  auto rating = get(1, "rating");
  ASSERT_TRUE(rating);
  EXPECT_NE(rating->body.find("<body data-mode=\"rating\" "), std::string::npos);
}

TEST_F(CabinetPage, SignInAnswerIsABare303) {
  auto page = get(1, "home");
  ASSERT_TRUE(page);
  auto answer = post(1, "login", "csrf=" + token_of(page->body) + "&nick=Abc&password=kavrona");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->headers.value("Location"), gateway.capability(1, "home"));
  EXPECT_EQ(answer->body, "");
  expect_security_headers(*answer);
  // Nothing of the cabinet's answer comes through.
  EXPECT_FALSE(answer->headers.contains("Set-Cookie"));
}

TEST_F(CabinetPage, FailedSignInComesBackWithTheFailureText) {
  std::string location = sign_in(1, "wrong");
  EXPECT_EQ(location, gateway.capability(1, "home") + "?retry=1");
  auto page = gateway.send("GET", location);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<p>" + std::string(kFailure) + "</p>"), std::string::npos);
  // The cabinet's own 200 page is not shown.
  EXPECT_EQ(page->body.find("Неверный"), std::string::npos);
}

TEST_F(CabinetPage, SignInRetriesUnlessTheCabinetRedirects) {
  struct login_case {
    json answer;
    bool signed_in;
  };
  const login_case cases[] = {
      {{{"status", 302}, {"headers", {{"Location", "/cabinet/"}}}}, true},
      {{{"status", 303}, {"headers", {{"Location", "/cabinet/"}}}}, true},
      {{{"status", 200}, {"body", "Вход выполнен"}}, false},
      {{{"status", 301}, {"headers", {{"Location", "/cabinet/"}}}}, false},
      {{{"status", 307}, {"headers", {{"Location", "/cabinet/"}}}}, false},
      {{{"status", 500}}, false},
      {{{"garbage", true}}, false},
  };
  for (const login_case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    json fields = c.answer;
    fields["path"] = "/cabinet/login";
    fields["times"] = 1;
    ASSERT_TRUE(gateway.cabinet.override_answer(fields));
    auto answer = post(1, "login", "csrf=x&nick=Abc&password=y&code=");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(answer->headers.value("Location"),
              gateway.capability(1, "home") + (c.signed_in ? "" : "?retry=1"));
    EXPECT_EQ(answer->body, "");
  }
}

TEST_F(CabinetPage, OversizeSignInNeverReachesTheCabinet) {
  std::string body = "csrf=x&nick=Abc&password=kavrona&code=";
  body.resize(6 * 1024 * 1024, 'a');
  gateway.cabinet.clear_log();
  auto answer = post(1, "login", body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->headers.value("Location"), gateway.capability(1, "home") + "?retry=1");
  EXPECT_TRUE(gateway.cabinet.log().empty());
}

TEST_F(CabinetPage, SignOutShowsTheLoginPageAgain) {
  ASSERT_EQ(sign_in(1), gateway.capability(1, "home"));
  auto answer = post(1, "logout", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->headers.value("Location"), gateway.capability(1, "home"));
  EXPECT_EQ(answer->body, "");

  json log = gateway.cabinet.log();
  EXPECT_EQ(log.back()["path"], "/cabinet/logout");
  EXPECT_EQ(log.back()["body_length"], 0);
  EXPECT_NE(header_value(log.back(), "Cookie").value_or("").find("session="), std::string::npos);

  auto page = get(1, "home");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<p>" + std::string(kFirstVisit) + "</p>"), std::string::npos);
  EXPECT_NE(page->body.find("action=\"login\""), std::string::npos);
}

TEST_F(CabinetPage, FailedSignOutRetries) {
  ASSERT_TRUE(gateway.cabinet.override_answer(
      {{"path", "/cabinet/logout"}, {"status", 500}, {"body", "down"}}));
  auto answer = post(1, "logout", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->headers.value("Location"), gateway.capability(1, "home") + "?retry=1");
}

TEST_F(CabinetPage, WorldsSignInSeparately) {
  ASSERT_EQ(sign_in(1), gateway.capability(1, "home"));
  auto second = get(2, "home");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("<small>КАВРОНА RP \u00B7 Ирвена</small>"), std::string::npos);

  ASSERT_EQ(sign_in(2), gateway.capability(2, "home"));
  auto phone = get(2, "home");
  ASSERT_TRUE(phone);
  EXPECT_NE(phone->body.find("data-mode=\"home\""), std::string::npos);
  EXPECT_NE(phone->body.find("Ирвена"), std::string::npos);

  // Signing world 2 out leaves world 1 signed in.
  ASSERT_TRUE(post(2, "logout", ""));
  auto first = get(1, "home");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("Выйти</button>"), std::string::npos);
  auto signed_out = get(2, "home");
  ASSERT_TRUE(signed_out);
  EXPECT_NE(signed_out->body.find("name=\"password\""), std::string::npos);
}

TEST_F(CabinetPage, PhoneDataPostPassesStatusAndBodyThrough) {
  // The stand-in's phone page does not show its csrf token; the login page does.
  auto login = get(1, "home");
  ASSERT_TRUE(login);
  std::string csrf = token_of(login->body);

  // Signed out, the cabinet's own 401 page comes through as text.
  auto signed_out = post(1, "phone-data", "{}", {{"X-CSRF-Token", csrf}});
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 401);
  EXPECT_EQ(signed_out->headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(signed_out->body.find("<!DOCTYPE html>"), std::string::npos);

  ASSERT_EQ(sign_in(1), gateway.capability(1, "home"));
  auto accepted = post(1, "phone-data", R"({"page":"bank"})",
                       {{"X-CSRF-Token", csrf}, {"Content-Type", "text/plain"}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->headers.value("Content-Type"), "text/plain; charset=utf-8");
  expect_security_headers(*accepted);
  EXPECT_EQ(accepted->body, R"({"ok": true, "got": {"page": "bank"}})");
  json sent = gateway.cabinet.log().back();
  EXPECT_EQ(sent["path"], "/cabinet/phone-data");
  EXPECT_EQ(header_value(sent, "X-CSRF-Token"), csrf);
  EXPECT_EQ(header_value(sent, "Content-Type"), "application/json");

  auto refused = post(1, "phone-data", "{}", {{"X-CSRF-Token", "wrong"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"csrf"})");
}

TEST_F(CabinetPage, PhoneDataPostShowsTheCabinetsAnswerOrTheFailureText) {
  ASSERT_TRUE(gateway.cabinet.override_answer({{"method", "POST"},
                                               {"path", "/cabinet/phone-data"},
                                               {"status", 418},
                                               {"headers", {{"Content-Type", "text/html"}}},
                                               {"body", "<b>teapot</b>"},
                                               {"times", 1}}));
  auto teapot = post(1, "phone-data", "{}");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(teapot->body, "<b>teapot</b>");

  ASSERT_TRUE(gateway.cabinet.override_answer(
      {{"method", "POST"}, {"path", "/cabinet/phone-data"}, {"garbage", true}}));
  auto failed = post(1, "phone-data", "{}");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(failed->headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed->body.substr(0, std::string_view("Нет связи с кабинетом").size()),
            "Нет связи с кабинетом");
}

// The log of sign-ins and failed exchanges: the world, the upstream path, the failure texts and
// the outcome, never a password, csrf value, token or query.
TEST_F(CabinetPage, LogHoldsSignInsAndUpstreamFailuresAndNoSecret) {
  temp_dir folder("kv-gateway-log");
  ASSERT_TRUE(folder.created());
  ASSERT_TRUE(log::open(folder.path()));
  auto page = get(1, "home");
  ASSERT_TRUE(page);
  std::string csrf = token_of(page->body);
  ASSERT_FALSE(csrf.empty());

  EXPECT_NE(sign_in(1, "wrong-password"), "");
  EXPECT_NE(sign_in(2), "");
  override_phone({{"garbage", true}});
  EXPECT_EQ(get(1, "home", "v=kvquerysecret")->status, 502);
  override_phone({{"status", 500}, {"body", "down"}});
  EXPECT_EQ(get(1, "home", "v=kvquerysecret")->status, 502);

  std::string text = read_file(folder.path() + "/launcher.log");
  std::vector<std::string> logged;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string message;
    ASSERT_TRUE(RE2::FullMatch(line, R"(\S+ \[(?:info|warning)\] \[\d+\] (.*))", &message)) << line;
    if (message.starts_with("page server: ")) continue;  // the transport's own lines
    logged.push_back(message);
  }
  const std::vector<std::string> wanted = {
      R"(sign-in Тальмар: refused \(status 200\))",
      R"(sign-in Ирвена: signed in)",
      R"(cabinet Тальмар GET phone: Нет связи с кабинетом \(.+\) after [0-9]+ ms)",
      R"(cabinet Тальмар GET phone: the cabinet answered 500 after [0-9]+ ms)",
  };
  ASSERT_EQ(logged.size(), wanted.size()) << text;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_TRUE(RE2::FullMatch(logged[i], wanted[i])) << logged[i] << " is not " << wanted[i];
  }
  for (const std::string& secret :
       {std::string("kavrona"), std::string("wrong-password"), csrf, std::string("kvquerysecret"),
        gateway.first->token, gateway.second->token, std::string("Ivan_Petrov")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kv::test
