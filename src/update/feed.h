// The release feed: one JSON object naming one release of this product for one platform, signed
// with the release key. read_feed accepts a feed only when its signature holds, its bytes are
// exactly one JSON object (UTF-8, no byte order mark, no NUL, no key twice, nothing after it) and
// every field is in bounds; anything else is a refusal with the reason, for the log.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kv::update {

inline constexpr std::size_t kFeedLimit = 64 * 1024;
inline constexpr std::uint64_t kReleaseLimit = 64 * 1024 * 1024;
// A feed's expiry lies at most this far after the check's clock, so that a signed feed cannot
// hold players on its release for ever.
inline constexpr std::chrono::days kExpiryHorizon{400};
// What a feed must name as its "product" and, as its "platform", one of these: the running
// build's own (kv::kReleasePlatform, version.h).
inline constexpr char kProduct[] = "kavrona-launcher";
inline constexpr std::array<std::string_view, 2> kPlatforms{"windows-x64", "linux-x64"};
// A version is 1 to 4 dot-separated numbers, each 0 or 1 to 9 digits without a leading zero.
inline constexpr std::size_t kVersionParts = 4;
inline constexpr std::size_t kVersionDigits = 9;

// One release as the feed names it.
struct release {
  std::string version;  // dotted decimal numbers, "0.29.0"
  std::string url;      // https
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::chrono::sys_seconds expires;
};

struct refusal {
  std::string reason;
};

// The release key from its base64 text (standard alphabet, padded): 32 bytes, or nullopt.
std::optional<std::string> decode_public_key(std::string_view base64);

// The feed's release when `signature` (base64 of 64 bytes; white space ignored) is the Ed25519
// signature of `feed`'s exact bytes by `public_key` (32 raw bytes), the feed is one JSON object
// of product (kProduct), platform (`platform`, the running build's), version, url, size, sha256
// and expires within the bounds, and it has not expired at `now` nor expires more than
// kExpiryHorizon after it. Whether the version is newer is the caller's question.
std::variant<release, refusal> read_feed(std::string_view feed, std::string_view signature,
                                         std::string_view public_key, std::string_view platform,
                                         std::chrono::system_clock::time_point now);

// Compares two dotted versions numerically ("0.10" > "0.9", "1.0" == "1.0.0"); nullopt when
// either is not a version as above ("01.2", "1.2.3.4.5", "1234567890" are not).
std::optional<std::strong_ordering> compare_versions(std::string_view left, std::string_view right);

}  // namespace kv::update
