// The diagnostics log a player can send to support: one line per event. Until `open_log` has
// found its file, lines go to standard error only (where the platform has one). Never pass a
// secret: no capability token (use `redacted_path`), cookie, csrf value, form or message body,
// query string, or the interface URL past its origin.
#pragma once

#include <string>
#include <string_view>

namespace kv::log {

enum class level { info, warning, error };

void write(level severity, std::string_view message);
inline void info(std::string_view message) {
  write(level::info, message);
}
inline void warning(std::string_view message) {
  write(level::warning, message);
}
inline void error(std::string_view message) {
  write(level::error, message);
}

// `path` without its query, every capability token in it replaced by "<token>".
std::string redacted_path(std::string_view path);

}  // namespace kv::log
