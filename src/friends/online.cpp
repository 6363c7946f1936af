#include "friends/online.h"

namespace kv::friends {

player_list online(const game_servers&, std::uint16_t) { return std::nullopt; }
void online_cache::answer(http::response& w) { w.write(200, "[null,null]\n"); }

}  // namespace kv::friends
