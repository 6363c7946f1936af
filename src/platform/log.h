// The diagnostics log a player can send to support: one line per event, with its local time
// (ISO 8601), level and thread, in `launcher.log` once `open` has found the folder, at most 1 MiB
// and then rotated once to `launcher.1.log`. Lines written before `open` are kept in memory and
// go first into the file. A log that cannot be opened or written is silently skipped. Never pass
// a secret: no capability token (use `redacted_path`), cookie, csrf value, form or message body,
// query string, or the interface URL past its origin.
#pragma once

#include <cstddef>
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

inline constexpr char kFileName[] = "launcher.log";
inline constexpr char kRotatedFileName[] = "launcher.1.log";
inline constexpr std::size_t kSizeLimit = 1024 * 1024;

// Also writes every line to standard error: for a platform whose programs have one. Off until
// called.
void write_to_standard_error(bool on);

// Starts writing to `directory`/launcher.log (UTF-8 path; the directory must exist), created
// owner-only, after the lines kept since the start. False, with nothing changed, when the file
// cannot be opened. A later call that opens its file moves the log there. `size_limit` is for
// tests.
bool open(const std::string& directory, std::size_t size_limit = kSizeLimit);

// Has `observer` called with the folder whenever the log opens a file: at `open`, and after every
// rotation (the process entry points the crash reports at it, platform/crash.h). It runs while
// the log is in use, so it must not log. Null removes it.
void set_open_observer(void (*observer)(const std::string& directory));

// `path` without its query, every capability token in it replaced by "<token>".
std::string redacted_path(std::string_view path);

// Only the scheme, host and port of `url` ("http://127.0.0.1:40123"); "" when it has none.
std::string origin_of(std::string_view url);

}  // namespace kv::log
