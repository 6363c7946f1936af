// libFuzzer target of the release feed's reader past its signature: each input is signed here
// with a fixed key (libsodium), so the fields' rules see every input. A feed that is accepted
// holds each bound (no NUL, no byte order mark, an expiry within the horizon) and is refused by
// the other platform's build; the same feed with one signature bit flipped, or read with another
// key, is always refused; a version compares equal to itself.
#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "update/feed.h"

namespace {

using kv::fuzz::check;

struct signer {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  unsigned char other_key[crypto_sign_PUBLICKEYBYTES];
  signer() {
    check(sodium_init() >= 0, "sodium_init");
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
    seed[0] = 8;
    crypto_sign_seed_keypair(other_key, other_secret, seed);
  }
};

std::string base64(const unsigned char* data, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const signer keys;
  std::string_view feed(reinterpret_cast<const char*>(data), size);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, data, size, keys.secret_key);
  std::string key(reinterpret_cast<const char*>(keys.public_key), sizeof keys.public_key);
  // 2026-12-31T00:00:00Z
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1798675200));

  const std::string_view platform = kv::update::kPlatforms[0];
  const std::string_view other_platform = kv::update::kPlatforms[1];
  auto read = kv::update::read_feed(feed, base64(signature, sizeof signature), key, platform, now);
  if (const auto* named = std::get_if<kv::update::release>(&read)) {
    check(size <= kv::update::kFeedLimit, "a feed over the bound was accepted");
    check(feed.find('\0') == std::string_view::npos, "a feed with a NUL byte was accepted");
    check(!feed.starts_with("\xEF\xBB\xBF"), "a feed with a byte order mark was accepted");
    check(named->expires > std::chrono::floor<std::chrono::seconds>(now) &&
              named->expires <=
                  std::chrono::floor<std::chrono::seconds>(now) + kv::update::kExpiryHorizon,
          "an expiry outside the horizon was accepted");
    check(std::holds_alternative<kv::update::refusal>(kv::update::read_feed(
              feed, base64(signature, sizeof signature), key, other_platform, now)),
          "a feed was accepted by both platforms");
    check(named->url.starts_with("https://"), "a url that is not https was accepted");
    check(named->size > 0 && named->size <= kv::update::kReleaseLimit, "a size out of bounds");
    check(named->sha256.size() == 64 && lower_hex(named->sha256), "a digest that is not hex");
    auto order = kv::update::compare_versions(named->version, named->version);
    check(order && *order == 0, "a version that does not equal itself");
  }

  unsigned char flipped[crypto_sign_BYTES];
  for (std::size_t i = 0; i < sizeof flipped; ++i) flipped[i] = signature[i];
  flipped[size % sizeof flipped] ^= static_cast<unsigned char>(1u << (size % 8));
  check(std::holds_alternative<kv::update::refusal>(
            kv::update::read_feed(feed, base64(flipped, sizeof flipped), key, platform, now)),
        "a flipped signature was accepted");
  std::string other(reinterpret_cast<const char*>(keys.other_key), sizeof keys.other_key);
  check(std::holds_alternative<kv::update::refusal>(
            kv::update::read_feed(feed, base64(signature, sizeof signature), other, platform, now)),
        "another key's signature was accepted");
  return 0;
}
