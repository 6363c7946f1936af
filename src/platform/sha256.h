// SHA-256 (FIPS 180-4) of a byte string.
#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace kv::platform
