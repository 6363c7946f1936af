// The page server's address, 127.0.0.1:39765: the port start-up listens on, the only Host the
// worlds accept and the Origin that every accepted POST carries.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace kv::gateway {

inline constexpr std::string_view kPageServerHost = "127.0.0.1:39765";

inline constexpr std::uint16_t kPageServerPort = [] {
  std::uint16_t port = 0;
  for (char digit : kPageServerHost.substr(kPageServerHost.rfind(':') + 1)) {
    port = static_cast<std::uint16_t>(port * 10 + (digit - '0'));
  }
  return port;
}();

namespace address_text {
inline constexpr std::string_view kScheme = "http://";
inline constexpr auto kOrigin = [] {
  std::array<char, kScheme.size() + kPageServerHost.size()> text{};
  std::copy(kScheme.begin(), kScheme.end(), text.begin());
  std::copy(kPageServerHost.begin(), kPageServerHost.end(), text.begin() + kScheme.size());
  return text;
}();
}  // namespace address_text

inline constexpr std::string_view kPageServerOrigin(address_text::kOrigin.data(),
                                                    address_text::kOrigin.size());

}  // namespace kv::gateway
