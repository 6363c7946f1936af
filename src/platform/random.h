// Cryptographic random bytes from the operating system's source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::platform {

// Fills `out` with cryptographically secure random bytes. Returns false when the source fails.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace kv::platform
