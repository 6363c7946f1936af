// ASCII letter case: only A to Z and a to z change or compare equal across case; every other
// byte, UTF-8 included, stays as it is. Header names, environment names and game nicks are
// compared this way whatever the user's locale (std::tolower and Boost's iequals follow it).
#pragma once

#include <string>
#include <string_view>

namespace kv::base {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal when of the same length and equal byte by byte after ascii_lower.
bool iequals(std::string_view a, std::string_view b);

}  // namespace kv::base
