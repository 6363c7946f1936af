#include "gateway/world.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/elapsed.h"
#include "base/hex.h"
#include "platform/log.h"
#include "platform/random.h"

namespace kv::gateway {
namespace {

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

upstream_result forward(upstream_client& client, std::string_view upstream_path,
                        http::request* incoming, std::string buffer, std::string_view expected_body,
                        const arrival_watch& on_arrival) {
  if (incoming == nullptr) {
    upstream_request get = get_of(upstream_path);
    get.expected_body = expected_body;
    get.on_arrival = on_arrival;
    return client.request(get, std::move(buffer));
  }
  http::body_result read;
  if (incoming->read_body) {
    read = incoming->read_body(kUpstreamBodyLimit);
  } else {
    read.state = http::body_result::status::ok;
  }
  if (!read.ok()) return {400, "Ошибка размера", "the incoming body is too large"};

  upstream_request post{.method = "POST",
                        .path = upstream_path,
                        .body = read.bytes,
                        .content_type = "application/x-www-form-urlencoded",
                        .headers = {},
                        .expected_body = {},
                        .on_arrival = {}};
  if (upstream_path == "complaints") {
    post.content_type = incoming->headers.value("Content-Type");
  } else if (upstream_path == "phone-data") {
    post.content_type = "application/json";
    post.headers.emplace_back("X-CSRF-Token", incoming->headers.value("X-CSRF-Token"));
  }
  return client.request(post, std::move(buffer));
}

upstream_result world::request(std::string_view upstream_path, http::request* incoming,
                               std::string buffer, std::string_view expected_body,
                               const arrival_watch& on_arrival) {
  auto start = std::chrono::steady_clock::now();
  upstream_result result =
      forward(*client, upstream_path, incoming, std::move(buffer), expected_body, on_arrival);
  log_exchange(*this, upstream_path, incoming != nullptr, result, base::milliseconds_since(start));
  return result;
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

world_set make_worlds(const cabinet_settings& cabinet, const app_handler& friends) {
  world_set worlds;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    worlds[i] = makeWorld(std::string(kWorldTable[i].root), std::string(kWorldTable[i].name),
                          cabinet, friends);
  }
  return worlds;
}

}  // namespace kv::gateway
