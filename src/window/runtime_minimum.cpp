#include "window/runtime_minimum.h"

#include <cstddef>

namespace kv::window {

bool runtime_older_than(std::string_view version, int minimum) {
  long major = 0;
  std::size_t digits = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    if (++digits > 9) return false;
    major = major * 10 + (c - '0');
  }
  if (digits == 0) return false;
  if (digits < version.size() && version[digits] != '.') return false;
  return major < minimum;
}

}  // namespace kv::window
