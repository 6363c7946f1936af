#include "platform/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "base/hex.h"

namespace kv::platform {
namespace {

constexpr std::size_t kDigestSize = 32;

// The algorithm provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return opened;
  }();
  return provider;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  // An empty result never equals a digest, so a failing provider makes every check fail.
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) return "";
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return "";
  bool hashed = true;
  while (hashed && !data.empty()) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    // BCryptHashData does not write to its input; the parameter is just not declared const.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    hashed = BCRYPT_SUCCESS(::BCryptHashData(hash, bytes, piece, 0));
    data.remove_prefix(piece);
  }
  std::array<UCHAR, kDigestSize> digest{};
  hashed = hashed && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), kDigestSize, 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) return "";

  return base::hex_lower(digest);
}

}  // namespace kv::platform
