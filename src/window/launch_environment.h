// The launch service's environment: the launcher's own entries in their order, then the channel
// variable. An inherited entry of the same name, compared without regard to letter case, is
// dropped, so the service sees only the launcher's value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::window {

inline constexpr std::string_view kChannelVariable = "KV_WINDOW_CHANNEL";

// `inherited` ("NAME=value" entries) without any entry named `name` in any letter case, followed
// by "name=value".
std::vector<std::string> with_variable_last(const std::vector<std::string>& inherited,
                                            std::string_view name, std::string_view value);

}  // namespace kv::window
