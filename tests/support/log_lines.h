// Reading the launcher's log back: its lines are "<local time> [<level>] [<thread>] <text>", and
// a test compares the texts with patterns, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The text of one log line, or nullopt when `line` is not a log line.
std::optional<std::string> logged_text(const std::string& line);

// The texts of the log lines in `text`, in order; other lines are passed over.
std::vector<std::string> logged_in(const std::string& text);

// The first of the `wanted` patterns (RE2, matched against a whole text) that matches no text
// after the one the pattern before it matched; other texts may come between. "" when every
// pattern is found in order.
std::string missing_in_order(const std::vector<std::string>& logged,
                             const std::vector<std::string>& wanted);

// The pattern of the log's first line, which names the project's version.
std::string starting_line();

// The patterns of the lines a run on a fresh cache directory logs from its start up to the
// handshake's outcome, in order.
std::vector<std::string> fresh_start_up_lines();

// `first` followed by `then`.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then);

}  // namespace kv::test
