// HTML escaping of a value for the place a template prints it: element text, or the inside of a
// double-quoted attribute value. Both escape & < > " ' + and turn NUL and bytes that are not
// UTF-8 into U+FFFD, so a value can neither end its context nor change the page's markup.
#pragma once

#include <string>
#include <string_view>

namespace kv::gateway {

std::string escape_text(std::string_view value);
std::string escape_attribute(std::string_view value);

}  // namespace kv::gateway
