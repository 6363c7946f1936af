#include "base/log.h"

#include <iostream>
#include <mutex>

namespace kv::log {

void write(level severity, std::string_view message) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* name = severity == level::info      ? "info"
                     : severity == level::warning ? "warning"
                                                  : "error";
  std::cerr << '[' << name << "] " << message << '\n';
}

std::string redacted_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    bool token = segment.size() == 48 &&
                 segment.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    out += token ? std::string_view("<token>") : segment;
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

}  // namespace kv::log
