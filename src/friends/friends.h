// The friends app: its page, its script and the online answer, served without any world's lock.
#pragma once

#include <string_view>
#include <utility>

#include "friends/online.h"
#include "http/http.h"

namespace kv::friends {

class friends_app {
 public:
  // The online queries' sockets, threads and clock come from `os`.
  friends_app(game_servers servers, platform::system& os) : cache_(std::move(servers), os) {}

  // The friends handler: 405 for any method but GET, then the page (empty rest path), the script
  // ("friends.js"), the online answer ("online") or 404.
  void friends(http::response& w, http::request& r, std::string_view rest);

 private:
  online_cache cache_;
};

}  // namespace kv::friends
