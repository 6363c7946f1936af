// One game world's gateway state and its request handler: the access rules, the frame redirect
// and the route table that hands a request to the friends app or, under `mu`, to a cabinet route.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "gateway/upstream.h"
#include "http/http.h"

namespace kv::gateway {

inline constexpr std::string_view kPageServerHost = "127.0.0.1:39765";
inline constexpr std::string_view kPageServerOrigin = "http://127.0.0.1:39765";
inline constexpr std::string_view kDefaultPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors http://127.0.0.1:*; form-action 'self'; base-uri 'none'";

// The title of an app (the third path segment), or nullopt for an app that is not served.
std::optional<std::string_view> app_title(std::string_view app);

// An app served without a world's lock (the friends app): it gets the rest path.
using app_handler = std::function<void(http::response& w, http::request& r, std::string_view rest)>;

struct world {
  std::string root;   // "/cabinet/" or "/cabinet/irvena/"
  std::string token;  // 48 lower-case hex digits, new at every start
  std::string name;   // display name, "Тальмар" or "Ирвена"
  kv::mutex mu;       // serialises the world's cabinet routes; guards `client` and its cookies
  std::unique_ptr<upstream_client> client KV_PT_GUARDED_BY(mu);
  app_handler friends;
  // The phone script as fetched and as rewritten, guarded by `mu`: their memory is reused for the
  // next request, so that a large script does not ask the system for fresh pages every time.
  std::string fetched_script;
  std::string rewritten_script;
  // The fetched script that rewritten_script was made from. The cabinet sends the same script
  // again and again, and comparing it costs a fraction of rewriting it.
  std::string rewritten_from;
  bool has_rewrite = false;

  // One exchange with the cabinet site under `root` (see upstream.h). Call with `mu` held: the
  // cabinet routes, which run under the `mu` that ServeHTTP takes, reach it through their route
  // record, where the analysis cannot follow the lock.
  upstream_result request(std::string_view upstream_path, http::request* incoming,
                          std::string buffer = {}) KV_NO_THREAD_SAFETY_ANALYSIS;

  void ServeHTTP(http::response& w, http::request& r);
};

// Builds a world with a fresh token and its own upstream client. Stops the program when the
// random source fails: the page server never serves without tokens.
std::unique_ptr<world> makeWorld(std::string root, std::string name,
                                 const cabinet_settings& cabinet, app_handler friends);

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
