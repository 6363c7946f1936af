#include "friends/friends.h"

#include "assets.h"

namespace kv::friends {

void friends_app::friends(http::response& w, http::request& r, std::string_view rest) {
  if (r.method != "GET") {
    http::error(w, 405, "GET");
  } else if (rest.empty()) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write(200, embedded::friends_html);
  } else if (rest == "friends.js") {
    w.header().set("Content-Type", "application/javascript; charset=utf-8");
    w.write(200, embedded::friends_js);
  } else if (rest == "online") {
    cache_.answer(w);
  } else {
    http::error(w, 404, "404 page not found");
  }
}

}  // namespace kv::friends
