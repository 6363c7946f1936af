#include "friends/roster.h"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>

#include "base/ascii.h"

namespace kv::friends {
namespace {

constexpr std::size_t kRequestSize = 11;
constexpr std::size_t kHeaderSize = 13;  // the echo and the 16-bit player count
constexpr unsigned kMostPlayers = 1000;
constexpr std::size_t kLongestName = 24;
constexpr std::size_t kScoreSize = 4;

// A nick as a whole text: the end anchor of RE2 matches only at the end, never before a final
// line break. Latin-1 so that every byte of a name is one character.
const RE2& nick_pattern() {
  static const RE2 pattern("^[A-Za-z0-9_]{3,24}$", [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
  }());
  return pattern;
}

std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

}  // namespace

player_list roster(std::string_view reply, std::string_view request) {
  if (reply.size() < kHeaderSize) return std::nullopt;
  if (request.size() != kRequestSize || reply.substr(0, kRequestSize) != request) {
    return std::nullopt;
  }
  unsigned count = byte_at(reply, 11) | (static_cast<unsigned>(byte_at(reply, 12)) << 8);
  if (count > kMostPlayers) return std::nullopt;

  std::vector<std::string> names;
  std::size_t position = kHeaderSize;
  std::size_t remaining = reply.size() - kHeaderSize;
  for (; count > 0; --count) {
    if (remaining == 0) return std::nullopt;
    std::size_t length = byte_at(reply, position);
    if (length == 0 || length > kLongestName) return std::nullopt;
    std::size_t entry_size = 1 + length + kScoreSize;
    if (remaining < entry_size) return std::nullopt;
    std::string_view name = reply.substr(position + 1, length);
    if (RE2::FullMatch(name, nick_pattern())) names.push_back(base::ascii_lower(name));
    position += entry_size;
    remaining -= entry_size;
  }
  if (remaining != 0) return std::nullopt;
  return names;
}

}  // namespace kv::friends
