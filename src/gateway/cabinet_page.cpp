#include "gateway/cabinet_page.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "assets.h"
#include "base/replace.h"
#include "gateway/login_page.h"

namespace kv::gateway {
namespace {

constexpr std::string_view kFirstVisitInfo = "Вход нужен только для личных данных и наград.";
constexpr std::string_view kRetryInfo =
    "Вход не выполнен. Проверьте ник, пароль и код или повторите позже.";
constexpr std::string_view kNoLogin = "Не удалось открыть вход. Повторите позже.";
constexpr std::string_view kCabinetDown = "Кабинет временно недоступен";

// The csrf token as the cabinet's root page writes it, in a hidden field or a meta element.
const RE2& csrf_pattern() {
  static const RE2 pattern(R"re(name="csrf" (?:value|content)="([a-zA-Z0-9_-]+)")re");
  return pattern;
}

// Marks every body tag with the app, so the compact style and script know the page's mode, and
// turns the phone page's account button into the sign-out button.
std::string phone_page(std::string_view body, std::string_view app) {
  std::string marked =
      base::replace_all(body, "<body ", "<body data-mode=\"" + std::string(app) + "\" ");
  return base::replace_first(marked, "Аккаунт</button>", "Выйти</button>");
}

void login_or_failure(route& route) {
  upstream_result root = route.world.request("", nullptr);
  std::string token;
  if (root.status != 200 || !RE2::PartialMatch(root.body, csrf_pattern(), &token)) {
    http::error(route.w, 502, kNoLogin);
    return;
  }
  bool retry = !route.r.query_value("retry").value_or("").empty();
  std::string page = login_page({.world = route.world.name,
                                 .title = app_title(route.app).value_or(""),
                                 .info = retry ? kRetryInfo : kFirstVisitInfo,
                                 .token = token});
  route.w.write(200, std::move(page));
}

}  // namespace

void app_root(route& route) {
  route.w.header().set("Content-Type", "text/html; charset=utf-8");
  upstream_result phone = route.world.request("phone", nullptr);
  if (phone.status == 200) {
    route.w.write(200, phone_page(phone.body, route.app));
  } else if (phone.status == 401) {
    login_or_failure(route);
  } else {
    http::error(route.w, 502, kCabinetDown);
  }
}

void sign_in_out(route& route) {
  upstream_result result = route.world.request(route.rest, &route.r);
  std::string location = route.capability;
  if (result.status != 302 && result.status != 303) location += "?retry=1";
  http::redirect(route.w, route.r, location, 303);
}

void login_script(route& route) {
  route.w.header().set("Content-Type", "application/javascript; charset=utf-8");
  route.w.write(200, kv::embedded::login_js);
}

void phone_data_post(route& route) {
  upstream_result result = route.world.request("phone-data", &route.r);
  route.w.header().set("Content-Type", "text/plain; charset=utf-8");
  route.w.write(result.status, std::move(result.body));
}

}  // namespace kv::gateway
