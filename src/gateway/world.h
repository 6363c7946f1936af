// One game world's gateway state, what a cabinet route receives, and the world's request handler
// (routes.cpp, above the routes: the access rules, the frame redirect and the route table).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "gateway/page_server_address.h"
#include "gateway/phone_script_cache.h"
#include "gateway/upstream.h"
#include "http/http.h"

namespace kv::gateway {

inline constexpr std::string_view kDefaultPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors http://127.0.0.1:*; form-action 'self'; base-uri 'none'";

// The title of an app (the third path segment), or nullopt for an app that is not served.
std::optional<std::string_view> app_title(std::string_view app);

// An app served without a world's lock (the friends app): it gets the rest path.
using app_handler = std::function<void(http::response& w, http::request& r, std::string_view rest)>;

struct world {
  std::string root;   // on the cabinet site, from the world table
  std::string token;  // 48 lower-case hex digits, new at every start
  std::string name;   // display name, from the world table
  kv::mutex mu;       // serialises the world's cabinet routes; guards `client` and its cookies
  std::unique_ptr<upstream_client> client KV_PT_GUARDED_BY(mu);
  app_handler friends;
  phone_script_cache phone_script;  // guarded by `mu`

  // One exchange with the cabinet site under `root`, as forward() makes it, logged. Call with `mu`
  // held: the cabinet routes, which run under the `mu` that ServeHTTP takes, reach it through their
  // route record, where the analysis cannot follow the lock.
  upstream_result request(std::string_view upstream_path, http::request* incoming,
                          std::string buffer = {}, std::string_view expected_body = {},
                          const arrival_watch& on_arrival = {}) KV_NO_THREAD_SAFETY_ANALYSIS;

  void ServeHTTP(http::response& w, http::request& r);
};

// The exchange for a cabinet route through `client`: a GET of `upstream_path` without an incoming
// request; with one, a POST of its body, refused unsent as (400, "Ошибка размера") when the body
// cannot be read or is kUpstreamBodyLimit bytes or longer. The POST's Content-Type follows the
// path: the incoming one for "complaints", "application/json" and the incoming X-CSRF-Token for
// "phone-data", "application/x-www-form-urlencoded" for any other; nothing else of the incoming
// request is sent. `buffer` is lent as upstream_client::request says; a GET's answer is compared
// with `expected_body`, and told to `on_arrival`, as upstream_request says.
upstream_result forward(upstream_client& client, std::string_view upstream_path,
                        http::request* incoming, std::string buffer = {},
                        std::string_view expected_body = {}, const arrival_watch& on_arrival = {});

// Builds a world with a fresh token and its own upstream client. Stops the program when the
// random source fails: the page server never serves without tokens.
std::unique_ptr<world> makeWorld(std::string root, std::string name,
                                 const cabinet_settings& cabinet, app_handler friends);

// The world table: world n is the table's n-th entry, served under "/n/".
struct world_entry {
  std::string_view prefix;  // the path prefix, "/1/"
  std::string_view root;    // the world's `root` on the cabinet site
  std::string_view name;    // the world's `name`
};
inline constexpr std::array kWorldTable{
    world_entry{"/1/", "/cabinet/", "Тальмар"},
    world_entry{"/2/", "/cabinet/irvena/", "Ирвена"},
};

// One world for each entry of the table, in its order.
using world_set = std::array<std::unique_ptr<world>, kWorldTable.size()>;

// The worlds of the table, each made by makeWorld.
world_set make_worlds(const cabinet_settings& cabinet, const app_handler& friends);

// What a cabinet route receives; it runs with the world's `mu` held.
struct route {
  http::response& w;
  http::request& r;
  gateway::world& world;
  std::string_view app;
  std::string capability;  // "/1/home/<token>/"
  std::string rest;        // the path after the capability path
};

}  // namespace kv::gateway
