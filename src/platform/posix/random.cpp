#include "platform/random.h"

#include <openssl/rand.h>

#include <climits>

namespace kv::platform {

bool random_bytes(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace kv::platform
