// Hexadecimal text of bytes: two lower-case digits a byte, the high half first, as digests and
// tokens are written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv::base {

std::string hex_lower(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace kv::base
