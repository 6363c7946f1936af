// The worlds' request handler above the cabinet routes: the access rules, the frame redirect and
// the route table, which hands a request to the friends app or, under the world's `mu`, to a
// cabinet route.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "gateway/cabinet_page.h"
#include "gateway/complaints.h"
#include "gateway/phone.h"
#include "gateway/skins_and_documents.h"
#include "gateway/world.h"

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
    if (rest == "login.js") return login_script(route);
    if (rest == "phone.js" || rest == "phone.css" || rest == "phone-data")
      return phone_asset(route);
  }
  refuse(route.w);
}

}  // namespace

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

}  // namespace kv::gateway
