#include "platform/sha256.h"

#include <openssl/sha.h>

#include "base/hex.h"

namespace kv::platform {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::hex_lower(digest);
}

}  // namespace kv::platform
