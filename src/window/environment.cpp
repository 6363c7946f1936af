#include "window/environment.h"

namespace kv::window {
namespace {

// The name of a "NAME=value" entry. Windows keeps entries such as "=C:=C:\dir" whose name begins
// with "=", so the separator is looked for after the first character.
std::string_view entry_name(std::string_view entry) {
  std::size_t equals = entry.find('=', 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> with_variable_last(const std::vector<std::string>& inherited,
                                            std::string_view name, std::string_view value) {
  std::vector<std::string> entries;
  entries.reserve(inherited.size() + 1);
  for (const std::string& entry : inherited) {
    if (!same_name(entry_name(entry), name)) entries.push_back(entry);
  }
  entries.push_back(std::string(name) + "=" + std::string(value));
  return entries;
}

}  // namespace kv::window
