// Test fixture of the gateway: the stand-in cabinet site over real TLS, both worlds with their
// friends app, and the dispatcher served by the real page server transport on a loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "friends/friends.h"
#include "gateway/dispatcher.h"
#include "gateway/world.h"
#include "support/cabinet_site.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace kv::test {

// The gateway's settings for `site`, trusting the test CA.
gateway::cabinet_settings settings_of(const cabinet_site& site);

// Names of the header fields of one logged request, lower-cased, in order.
std::vector<std::string> header_names(const nlohmann::json& entry);
// The first value of header `name` of one logged request, or nullopt.
std::optional<std::string> header_value(const nlohmann::json& entry, std::string_view name);

struct gateway_fixture {
  gateway_fixture();

  // A request to the page server; headers as for kv::test::send.
  std::optional<http_reply> send(std::string_view method, std::string_view target,
                                 const header_pairs& headers = {}, std::string_view body = {});
  // "/<world>/<app>/<token of that world>/<rest>"
  std::string capability(int world_number, std::string_view app, std::string_view rest = {});

  cabinet_site cabinet;
  friends::friends_app friends;
  std::unique_ptr<gateway::world> first;
  std::unique_ptr<gateway::world> second;
  test_server server;
};

inline constexpr std::string_view kRefusalBody = "Нет доступа\n";
static_assert(kRefusalBody.size() == 22);
// The Content-Security-Policy of every world handler answer, written out here rather than taken
// from the code under test.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors http://127.0.0.1:*; form-action 'self'; base-uri 'none'";

}  // namespace kv::test
