#include "window/launch_environment.h"

#include "base/ascii.h"

namespace kv::window {
namespace {

// The name of a "NAME=value" entry. Windows keeps entries such as "=C:=C:\dir" whose name begins
// with "=", so the separator is looked for after the first character.
std::string_view entry_name(std::string_view entry) {
  std::size_t equals = entry.find('=', 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

std::vector<std::string> with_variable_last(const std::vector<std::string>& inherited,
                                            std::string_view name, std::string_view value) {
  std::vector<std::string> entries;
  entries.reserve(inherited.size() + 1);
  for (const std::string& entry : inherited) {
    if (!base::iequals(entry_name(entry), name)) entries.push_back(entry);
  }
  entries.push_back(std::string(name) + "=" + std::string(value));
  return entries;
}

}  // namespace kv::window
