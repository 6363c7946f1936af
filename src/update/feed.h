// The release feed: a JSON object naming one release, signed with the release key. read_feed
// accepts a feed only when its signature holds and every field is in bounds; anything else is a
// refusal with the reason, for the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kv::update {

inline constexpr std::size_t kFeedLimit = 64 * 1024;
inline constexpr std::uint64_t kReleaseLimit = 64 * 1024 * 1024;

// One release as the feed names it.
struct release {
  std::string version;  // dotted decimal numbers, "0.29.0"
  std::string url;      // https
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct refusal {
  std::string reason;
};

// The release key from its base64 text (standard alphabet, padded): 32 bytes, or nullopt.
std::optional<std::string> decode_public_key(std::string_view base64);

// The feed's release when `signature` (base64 of 64 bytes; white space ignored) is the Ed25519
// signature of `feed`'s exact bytes by `public_key` (32 raw bytes), the feed is a JSON object of
// version, url, size, sha256 and expires within the bounds, and it has not expired at `now`.
// Whether the version is newer is the caller's question.
std::variant<release, refusal> read_feed(std::string_view feed, std::string_view signature,
                                         std::string_view public_key,
                                         std::chrono::system_clock::time_point now);

// Compares two dotted versions numerically ("0.10" > "0.9", "1.0" == "1.0.0"); nullopt when
// either is not dotted decimal numbers.
std::optional<std::strong_ordering> compare_versions(std::string_view left, std::string_view right);

}  // namespace kv::update
