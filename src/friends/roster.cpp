#include "friends/roster.h"

namespace kv::friends {

player_list roster(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace kv::friends
