// libFuzzer target of the dispatcher and the worlds' access rules, on request objects built
// directly (no sockets). The input is a small request head in text:
//   <method> <request-target>\n<name>: <value>\n...
// Blank and control bytes are dropped from the target, as the transport admits none there. The
// worlds get fixed tokens after they are made, so the seeds and the dictionary can hold them and
// the fuzzer reaches the routes behind them and tries near misses (cut, longer, one digit off).
// The worlds' cabinet origin is a closed loopback port, so a cabinet route fails at once.
// Whatever the request:
// - an unclean path gets a 301 to its clean form, a Location that decodes to it and holds no byte
//   that could end the header; "/1" and "/2" get a 301 to the same with "/"; paths outside both
//   worlds get the 404;
// - a world's answer carries the security headers, and without the exact Host and the world's own
//   token in the path it is the refusal, or the frame redirect to the capability path when the
//   frame conditions hold; the friends app is reached only with both.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gateway/dispatcher.h"
#include "gateway/world.h"
#include "http/http.h"
#include "oracle_text.h"

namespace {

using kv::fuzz::check;
namespace gateway = kv::gateway;
namespace http = kv::http;

constexpr std::string_view kRefusalBody = "Нет доступа\n";
constexpr std::string_view kFirstToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kSecondToken = "fedcba9876543210fedcba9876543210fedcba9876543210";

struct answer {
  bool written = false;
  int status = 0;
  http::header_list headers;
  std::string body;
};

struct friends_call {
  bool called = false;
  std::string rest;
};
friends_call last_friends_call;

void friends_stub(http::response& w, http::request&, std::string_view rest) {
  last_friends_call = {true, std::string(rest)};
  w.write(200, "friends");
}

struct gateway_state {
  std::unique_ptr<gateway::world> first;
  std::unique_ptr<gateway::world> second;
  http::handler dispatch;
};

gateway_state& state() {
  static gateway_state* made = [] {
    gateway::cabinet_settings unreachable{"https://127.0.0.1:1", ""};
    auto* s = new gateway_state;
    s->first = gateway::makeWorld("/cabinet/", "Тальмар", unreachable, friends_stub);
    s->second = gateway::makeWorld("/cabinet/irvena/", "Ирвена", unreachable, friends_stub);
    s->first->token = kFirstToken;
    s->second->token = kSecondToken;
    s->dispatch = gateway::make_dispatcher({s->first.get(), s->second.get()});
    return s;
  }();
  return *made;
}

http::request parse(std::string_view input) {
  http::request r;
  std::size_t line_end = input.find('\n');
  std::string_view line = input.substr(0, line_end);
  input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  std::size_t space = line.find(' ');
  r.method = std::string(line.substr(0, space));
  std::string target = space == std::string_view::npos ? "/" : std::string(line.substr(space + 1));
  // The transport admits no blank or control byte in a request-target.
  std::erase_if(target, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  r.target = target;
  std::size_t question = target.find('?');
  r.path = http::decode_path(std::string_view(target).substr(0, question));
  if (question != std::string::npos) r.raw_query = target.substr(question + 1);
  while (!input.empty()) {
    line_end = input.find('\n');
    line = input.substr(0, line_end);
    input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.add(line.substr(0, colon), value);
  }
  r.read_body = [](std::size_t) { return http::body_result{http::body_result::status::ok, ""}; };
  return r;
}

// The oracle's own reading of the access rules, written apart from the gateway's: it compares
// whole path prefixes and counts the Host fields by a plain lower-casing, so a fault in the
// gateway's segment splitting or Host check shows up as a disagreement.
bool exact_host(const http::header_list& headers) {
  std::vector<std::string_view> hosts;
  for (const auto& field : headers.fields()) {
    if (kv::fuzz::ascii_lowered(field.first) == "host") hosts.push_back(field.second);
  }
  return hosts.size() == 1 && hosts.front() == "127.0.0.1:39765";
}

// A Location the page server writes: only bytes that cannot end the field or the line.
bool safe_location(std::string_view location) {
  for (char c : location) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

void check_clean_path(std::string_view path) {
  std::string clean = gateway::clean_path(path);
  check(clean.starts_with('/'), "a clean path is rooted");
  check(gateway::clean_path(clean) == clean, "cleaning a clean path keeps it");
  check(clean.find("//") == std::string::npos, "no empty segment but after the final slash");
  std::string closed = clean + "/";
  check(closed.find("/./") == std::string::npos && closed.find("/../") == std::string::npos,
        "no dot segment");
}

void check_world_answer(const http::request& r, const answer& a, const gateway::world& world) {
  check(a.headers.value("Cache-Control") == "no-store", "world answers carry Cache-Control");
  check(a.headers.value("Referrer-Policy") == "same-origin", "world answers carry Referrer-Policy");
  check(a.headers.value("X-Content-Type-Options") == "nosniff", "world answers carry nosniff");
  check(a.headers.contains("Content-Security-Policy"), "world answers carry a policy");

  // The path starts with the world's "/N/"; the app is the one named up to the next slash.
  const std::string world_prefix = r.path.substr(0, 3);
  std::string app;
  for (std::string_view name : {"friends", "pass", "home", "rating"}) {
    if (r.path.starts_with(world_prefix + std::string(name) + "/")) app = name;
  }
  const std::string app_prefix = world_prefix + app + "/";
  const std::string capability = app_prefix + world.token + "/";
  const bool host = exact_host(r.headers);
  const bool token = !app.empty() && r.path.starts_with(capability);
  if (host && token) {
    if (app != "friends") return;
    check(last_friends_call.called && last_friends_call.rest == r.path.substr(capability.size()),
          "the friends app gets the rest path");
    return;
  }
  check(!last_friends_call.called, "the friends app is reached only with Host and token");
  if (a.status == 303) {
    check(host && !app.empty() && r.path == app_prefix && r.method == "GET" &&
              r.headers.first("Sec-Fetch-Dest") == "iframe" &&
              r.headers.first("Sec-Fetch-Site") == "same-site",
          "the frame redirect only under the frame conditions");
    check(a.headers.value("Location") == capability, "the frame redirect leads to the capability");
    return;
  }
  check(a.status == 403 && a.body == kRefusalBody, "without Host and token only the refusal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gateway_state& s = state();
  http::request r = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  check_clean_path(r.path);

  answer a;
  http::response w([&a](int status, const http::header_list& headers, http::shared_body body) {
    a = {true, status, headers, body ? *body : std::string()};
  });
  last_friends_call = {};
  s.dispatch(w, r);
  if (!w.written()) a = {true, 200, w.header(), ""};
  check(a.status >= 100 && a.status <= 599, "a status of three digits");

  std::string clean = gateway::clean_path(r.path);
  if (clean != r.path || r.path == "/1" || r.path == "/2") {
    check(a.status == 301, "an unclean path is redirected");
    std::string_view location = a.headers.value("Location");
    check(safe_location(location), "the Location holds no byte that could end the header");
    std::string_view location_path = location.substr(0, location.find('?'));
    std::string want = clean != r.path ? clean : r.path + "/";
    check(http::decode_path(location_path) == want, "the Location decodes to the clean path");
    check(!last_friends_call.called, "a redirect reaches no app");
    return 0;
  }
  if (r.path.starts_with("/1/")) {
    check_world_answer(r, a, *s.first);
  } else if (r.path.starts_with("/2/")) {
    check_world_answer(r, a, *s.second);
  } else {
    check(a.status == 404 && a.body == "404 page not found\n", "outside the worlds the 404");
  }
  return 0;
}
