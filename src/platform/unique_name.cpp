#include "platform/unique_name.h"

#include <array>
#include <cstdint>

#include "platform/files.h"
#include "platform/random.h"

namespace kv::platform {
namespace {

// Exclusive creation retries with fresh digits only while a name is taken.
constexpr int kNameAttempts = 100;

std::optional<std::string> random_digits() {
  std::array<std::uint8_t, 8> bytes{};
  if (!random_bytes(bytes)) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return std::to_string(value);
}

}  // namespace

std::optional<std::string> create_under_unique_name(
    const std::string& directory, std::string_view prefix,
    const std::function<creation(const std::string& path)>& try_create) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = random_digits();
    if (!digits) return std::nullopt;
    std::string path = join_path(directory, std::string(prefix) + *digits);
    switch (try_create(path)) {
      case creation::created:
        return path;
      case creation::name_taken:
        continue;
      case creation::failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kv::platform
