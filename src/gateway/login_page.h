// The gateway's own login page: the embedded template assets/login.html with its four values
// filled in, each HTML-escaped for its place (World, Title and Info as element text, Token as a
// double-quoted attribute value).
#pragma once

#include <string>
#include <string_view>

namespace kv::gateway {

struct login_values {
  std::string_view world;  // the world's display name
  std::string_view title;  // the app's title
  std::string_view info;   // the first-visit or the failure text
  std::string_view token;  // the cabinet site's csrf token
};

// The filled page. The template is split at its placeholders once, at the first call.
std::string login_page(const login_values& values);

}  // namespace kv::gateway
