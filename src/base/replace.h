// Literal substring replacement. Occurrences are found left to right and never overlap; the
// replacement text is not searched again. An empty search text matches nowhere.
#pragma once

#include <string>
#include <string_view>

namespace kv::base {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
std::string replace_first(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kv::base
