// Plain text steps for the fuzz targets' oracles, written apart from the project's own helpers so
// that an oracle stays an independent reference for the code it checks.
#pragma once

#include <string>
#include <string_view>

namespace kv::fuzz {

// `text` with the ASCII capitals A-Z made small; every other byte as it is.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kv::fuzz
