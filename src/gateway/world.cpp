#include "gateway/world.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/elapsed.h"
#include "base/hex.h"
#include "gateway/cabinet_page.h"
#include "gateway/content.h"
#include "gateway/phone.h"
#include "platform/log.h"
#include "platform/random.h"

namespace kv::gateway {
namespace {

constexpr std::string_view kRefusal = "Нет доступа";

void refuse(http::response& w) {
  http::error(w, 403, kRefusal);
}

void set_security_headers(http::header_list& headers) {
  headers.set("Cache-Control", "no-store");
  headers.set("Referrer-Policy", "same-origin");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Content-Security-Policy", kDefaultPolicy);
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// Exactly one Host field, byte for byte the page server's own.
bool host_is_page_server(const http::header_list& headers) {
  int count = 0;
  bool matches = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!base::iequals(name, "Host")) continue;
    ++count;
    matches = value == kPageServerHost;
  }
  return count == 1 && matches;
}

// Compares every byte whatever the first difference, so the time taken tells nothing of how
// much of a guessed token was right.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return difference == 0;
}

bool is_complaints_path(std::string_view rest) {
  static const RE2 pattern("^complaints(/admin|/evidence/[0-9]+)?$");
  return RE2::PartialMatch(rest, pattern);
}

bool is_skin_path(std::string_view rest) {
  static const RE2 pattern("^skin/[0-9]{1,3}[.]png$");
  return RE2::PartialMatch(rest, pattern);
}

bool is_document_path(std::string_view rest) {
  return rest == "finance" || rest == "stats" || rest == "property" || rest == "organization";
}

// The cabinet apps' routes: complaint pages and posts, evidence, skins, documents, the forwarded
// sign-in, sign-out and phone data posts, the app root and the phone assets; everything else is
// refused. Runs with the world's `mu` held.
void cabinet_route(route& route) {
  const std::string& method = route.r.method;
  const std::string_view rest = route.rest;
  const bool get = method == "GET";
  const bool post = method == "POST";
  const bool from_page_server = route.r.headers.first("Origin") == kPageServerOrigin;

  if (is_complaints_path(rest)) {
    if (post && from_page_server && (rest == "complaints" || rest == "complaints/admin")) {
      return complaint_post(route);
    }
    if (get) return complaint_get(route);
    return refuse(route.w);
  }
  if (get && is_skin_path(rest)) return skin(route);
  if (get && is_document_path(rest)) return document(route);
  if (post) {
    if (!from_page_server) return refuse(route.w);
    if (rest == "login" || rest == "logout") return sign_in_out(route);
    if (rest == "phone-data") return phone_data_post(route);
    return refuse(route.w);
  }
  if (get) {
    if (rest.empty()) return app_root(route);
    if (rest == "phone.js" || rest == "phone.css" || rest == "phone-data")
      return phone_asset(route);
  }
  refuse(route.w);
}

// The failures of one upstream exchange and the outcome of a sign-in, never a field, cookie or
// body of either side.
void log_exchange(const world& world, std::string_view upstream_path, bool post,
                  const upstream_result& result, long long milliseconds) {
  std::string path = log::redacted_path(upstream_path);
  std::string where = "cabinet " + world.name + " " + (post ? "POST " : "GET ") + path;
  std::string duration = std::to_string(milliseconds) + " ms";
  if (!result.failure.empty()) {
    log::warning(where + ": " + result.body + " (" + result.failure + ") after " + duration);
    return;
  }
  if (result.status >= 500) {
    log::warning(where + ": the cabinet answered " + std::to_string(result.status) + " after " +
                 duration);
  }
  if (post && path == "login") {
    bool signed_in = result.status == 302 || result.status == 303;
    if (signed_in) {
      log::info("sign-in " + world.name + ": signed in");
    } else {
      log::warning("sign-in " + world.name + ": refused (status " + std::to_string(result.status) +
                   ")");
    }
  } else if (post && path == "logout") {
    log::info("sign-in " + world.name + ": signed out (status " + std::to_string(result.status) +
              ")");
  }
}

}  // namespace

std::optional<std::string_view> app_title(std::string_view app) {
  if (app == "friends") return "Друзья";
  if (app == "pass") return "Боевой пропуск";
  if (app == "home") return "Госуслуги";
  if (app == "rating") return "Рейтинг";
  return std::nullopt;
}

upstream_result world::request(std::string_view upstream_path, http::request* incoming,
                               std::string buffer) {
  auto start = std::chrono::steady_clock::now();
  upstream_result result = client->request(upstream_path, incoming, std::move(buffer));
  log_exchange(*this, upstream_path, incoming != nullptr, result, base::milliseconds_since(start));
  return result;
}

void world::ServeHTTP(http::response& w, http::request& r) {
  set_security_headers(w.header());
  const std::vector<std::string_view> segments = split_path(r.path);
  if (!host_is_page_server(r.headers) || segments.size() < 4 || !app_title(segments[2])) {
    return refuse(w);
  }
  const std::string_view app = segments[2];
  std::string capability =
      "/" + std::string(segments[1]) + "/" + std::string(app) + "/" + token + "/";

  if (segments.size() == 4 && segments[3].empty() && r.method == "GET" &&
      r.headers.first("Sec-Fetch-Dest") == "iframe" &&
      r.headers.first("Sec-Fetch-Site") == "same-site") {
    return http::redirect(w, r, capability, 303);
  }
  if (segments.size() < 5 || !same_token(segments[3], token)) return refuse(w);

  std::string rest(segments[4]);
  for (std::size_t i = 5; i < segments.size(); ++i) {
    rest += '/';
    rest += segments[i];
  }

  if (app == "friends") {
    if (!friends) return http::error(w, 404, "404 page not found");
    return friends(w, r, rest);
  }
  kv::mutex_lock lock(mu);
  route chosen{w, r, *this, app, std::move(capability), std::move(rest)};
  cabinet_route(chosen);
}

std::unique_ptr<world> makeWorld(std::string root, std::string name,
                                 const cabinet_settings& cabinet, app_handler friends) {
  std::array<std::uint8_t, 24> bytes{};
  if (!platform::random_bytes(bytes)) std::abort();
  auto made = std::make_unique<world>();
  made->token = base::hex_lower(bytes);
  made->client = std::make_unique<upstream_client>(cabinet, root);
  made->root = std::move(root);
  made->name = std::move(name);
  made->friends = std::move(friends);
  return made;
}

}  // namespace kv::gateway
