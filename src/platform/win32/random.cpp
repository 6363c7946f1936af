#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace kv::platform {

bool random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 20));
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out = out.subspan(piece);
  }
  return true;
}

}  // namespace kv::platform
