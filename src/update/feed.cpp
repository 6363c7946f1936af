#include "update/feed.h"

#include <re2/re2.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <compare>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace kv::update {
namespace {

constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr std::size_t kKeyBytes = crypto_sign_PUBLICKEYBYTES;

void init_sodium_once() {
  static std::once_flag once;
  // A failed initialisation (no random source) does not concern verification; sodium_init only
  // picks the fastest implementations.
  std::call_once(once, [] {
    int initialised = sodium_init();
    static_cast<void>(initialised);
  });
}

// `base64` decoded to exactly `bytes` bytes; the characters in `ignored` are skipped.
std::optional<std::string> decode_exactly(std::string_view base64, std::size_t bytes,
                                          const char* ignored) {
  std::string out(bytes + 1, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(),
                        base64.size(), ignored, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != bytes) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ"; nullopt for any other text or a date that
// does not exist.
std::optional<std::chrono::sys_seconds> utc_time(std::string_view text) {
  static const RE2 pattern(R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z)");
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!RE2::FullMatch(text, pattern, &year, &month, &day, &hour, &minute, &second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// The numbers of a version: 1 to kVersionParts of them, each "0" or 1 to kVersionDigits digits
// that do not begin with 0, so that every version has one spelling.
std::optional<std::vector<std::uint32_t>> version_numbers(std::string_view version) {
  static_assert(kVersionParts == 4 && kVersionDigits == 9, "the pattern below says both");
  static const RE2 pattern(R"((0|[1-9][0-9]{0,8})(\.(0|[1-9][0-9]{0,8})){0,3})");
  if (!RE2::FullMatch(version, pattern)) return std::nullopt;
  std::vector<std::uint32_t> numbers;
  std::string text(version);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    numbers.push_back(static_cast<std::uint32_t>(std::strtoul(text.c_str() + start, nullptr, 10)));
    start = dot + 1;
  }
  return numbers;
}

// The feed's bytes as one JSON value, and whether an object in it names a key twice (a key is
// compared after its escapes are read, so "a" and "\u0061" are the same). nlohmann's parser ends
// the input at a NUL byte and skips a byte order mark, so the caller refuses both first; what
// follows the value, white space apart, is a parse error.
struct parsed_feed {
  nlohmann::json value;
  bool duplicate_key = false;
};

parsed_feed parse_feed(std::string_view feed) {
  parsed_feed parsed;
  std::vector<std::set<std::string>> keys;  // one set per object open at the point reached
  nlohmann::json::parser_callback_t note = [&](int, nlohmann::json::parse_event_t event,
                                               nlohmann::json& value) {
    using event_type = nlohmann::json::parse_event_t;
    if (event == event_type::object_start) {
      keys.emplace_back();
    } else if (event == event_type::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == event_type::key && !keys.empty() &&
               !keys.back().insert(value.get<std::string>()).second) {
      parsed.duplicate_key = true;
    }
    return true;
  };
  parsed.value = nlohmann::json::parse(feed.begin(), feed.end(), note, false);
  return parsed;
}

// A short text of the feed's own for the log: the known platforms are named, anything else is
// not repeated.
std::string platform_named(const std::string& platform) {
  for (std::string_view known : kPlatforms) {
    if (platform == known) return platform;
  }
  return "an unknown platform";
}

const nlohmann::json* field(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> decode_public_key(std::string_view base64) {
  return decode_exactly(base64, kKeyBytes, nullptr);
}

std::optional<std::strong_ordering> compare_versions(std::string_view left,
                                                     std::string_view right) {
  auto a = version_numbers(left);
  auto b = version_numbers(right);
  if (!a || !b) return std::nullopt;
  a->resize(std::max(a->size(), b->size()), 0);
  b->resize(a->size(), 0);
  return *a <=> *b;
}

std::variant<release, refusal> read_feed(std::string_view feed, std::string_view signature,
                                         std::string_view public_key, std::string_view platform,
                                         std::chrono::system_clock::time_point now) {
  init_sodium_once();
  if (feed.size() > kFeedLimit) return refusal{"the feed is over 64 KiB"};
  if (public_key.size() != kKeyBytes) return refusal{"the release key is not 32 bytes"};
  std::optional<std::string> raw = decode_exactly(signature, kSignatureBytes, " \t\r\n");
  if (!raw) return refusal{"the signature is not 64 bytes of base64"};
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                  reinterpret_cast<const unsigned char*>(feed.data()), feed.size(),
                                  reinterpret_cast<const unsigned char*>(public_key.data())) != 0) {
    return refusal{"the signature does not match the feed"};
  }

  // Every byte signed is a byte read: none is skipped or left after the object.
  if (feed.find('\0') != std::string_view::npos) return refusal{"the feed holds a NUL byte"};
  if (feed.starts_with("\xEF\xBB\xBF")) return refusal{"the feed begins with a byte order mark"};
  parsed_feed parsed = parse_feed(feed);
  const nlohmann::json& object = parsed.value;
  if (object.is_discarded() || !object.is_object()) return refusal{"the feed is not a JSON object"};
  if (parsed.duplicate_key) return refusal{"the feed names a key twice"};
  const nlohmann::json* product = field(object, "product");
  const nlohmann::json* feed_platform = field(object, "platform");
  const nlohmann::json* version = field(object, "version");
  const nlohmann::json* url = field(object, "url");
  const nlohmann::json* size = field(object, "size");
  const nlohmann::json* sha256 = field(object, "sha256");
  const nlohmann::json* expires = field(object, "expires");
  if (!product || !product->is_string() || !feed_platform || !feed_platform->is_string() ||
      !version || !version->is_string() || !url || !url->is_string() || !size ||
      !size->is_number_unsigned() || !sha256 || !sha256->is_string() || !expires ||
      !expires->is_string()) {
    return refusal{
        "the feed lacks product, platform, version, url, size, sha256 or expires, or one has "
        "another type"};
  }
  if (product->get<std::string>() != kProduct) return refusal{"the feed is for another product"};
  if (feed_platform->get<std::string>() != platform) {
    return refusal{"the feed is for " + platform_named(feed_platform->get<std::string>()) +
                   ", not " + std::string(platform)};
  }

  release named;
  named.version = version->get<std::string>();
  named.url = url->get<std::string>();
  named.size = size->get<std::uint64_t>();
  named.sha256 = sha256->get<std::string>();
  if (!version_numbers(named.version)) {
    return refusal{"the feed's version is not 1 to 4 dot-separated numbers without leading zeros"};
  }
  static const RE2 https(R"(https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[!-~]*)?)");
  if (!RE2::FullMatch(named.url, https)) return refusal{"the release url is not https"};
  if (named.size == 0 || named.size > kReleaseLimit) {
    return refusal{"the release size " + std::to_string(named.size) +
                   " is not from 1 byte to 64 MiB"};
  }
  static const RE2 digest("[0-9a-f]{64}");
  if (!RE2::FullMatch(named.sha256, digest)) {
    return refusal{"the release sha256 is not 64 lower-case hexadecimal digits"};
  }
  std::optional<std::chrono::sys_seconds> until = utc_time(expires->get<std::string>());
  if (!until) return refusal{"the feed's expiry is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)"};
  // Compared in seconds: a far expiry (year 4052) does not fit the clock's nanoseconds.
  std::chrono::sys_seconds clock = std::chrono::floor<std::chrono::seconds>(now);
  if (*until <= clock) return refusal{"the feed expired at " + expires->get<std::string>()};
  if (*until > clock + kExpiryHorizon) {
    return refusal{"the feed's expiry " + expires->get<std::string>() + " lies more than " +
                   std::to_string(kExpiryHorizon.count()) + " days ahead"};
  }
  named.expires = *until;
  return named;
}

}  // namespace kv::update
