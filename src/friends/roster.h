// The parse of a game server's player-list reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::friends {

// Lower-cased nicks in reply order, or nullopt ("no list") when the server cannot be asked or
// answers badly.
using player_list = std::optional<std::vector<std::string>>;

// The player list in `reply`, the datagram received for the 11-byte `request`; nullopt on any
// fault of structure. A pure function of its bytes.
player_list roster(std::string_view reply, std::string_view request);

}  // namespace kv::friends
