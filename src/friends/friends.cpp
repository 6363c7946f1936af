#include "friends/friends.h"

namespace kv::friends {

void friends_app::friends(http::response& w, http::request&, std::string_view) {
  http::error(w, 404, "404 page not found");
}

}  // namespace kv::friends
