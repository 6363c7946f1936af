#include "support/log_lines.h"

#include <re2/re2.h>

#include <sstream>

#include "version.h"

namespace kv::test {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> logged_text(const std::string& line) {
  static const RE2 pattern(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[(?:info|warning|error)\] \[\d+\] (.*))");
  std::string text;
  if (!RE2::FullMatch(line, pattern, &text)) return std::nullopt;
  return text;
}

std::vector<std::string> logged_in(const std::string& text) {
  std::vector<std::string> logged;
  for (const std::string& line : lines_of(text)) {
    if (std::optional<std::string> message = logged_text(line)) logged.push_back(*message);
  }
  return logged;
}

std::string missing_in_order(const std::vector<std::string>& logged,
                             const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& pattern : wanted) {
    while (next < logged.size() && !RE2::FullMatch(logged[next], pattern)) ++next;
    if (next == logged.size()) return pattern;
    ++next;
  }
  return "";
}

std::string starting_line() {
  return "Kavrona RP launcher " + RE2::QuoteMeta(kv::kVersion) + " starting";
}

std::vector<std::string> fresh_start_up_lines() {
  return {
      starting_line(),
      "guard 127[.]0[.]0[.]1:39765 taken",
      "launch service installed in [0-9]+ ms",
      "loader library placed",
      "loader licence placed",
      "browser runtime .+",
      "launch service started, process [0-9]+",
      "handshake: interface at http://127[.]0[.]0[.]1:[0-9]+ after [0-9]+ ms",
  };
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace kv::test
