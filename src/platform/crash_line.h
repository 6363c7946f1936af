// The one line a crash handler writes to the log, built in a fixed buffer. Everything here is
// async-signal-safe and may run in a process that has faulted: no allocation, no locale, no
// library call at all, only arithmetic on the caller's values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::platform {

// A moment in UTC, by its calendar fields.
struct utc_time {
  std::uint64_t year = 1970;
  std::uint64_t month = 1;  // 1 to 12
  std::uint64_t day = 1;    // 1 to 31
  std::uint64_t hour = 0;
  std::uint64_t minute = 0;
  std::uint64_t second = 0;
  std::uint64_t millisecond = 0;
};

// The calendar time `seconds` (and `nanoseconds`) after 1970-01-01T00:00:00Z, for any time from
// then on.
utc_time utc_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// Text appended in place; what goes past the buffer's end is cut off.
struct crash_line {
  char text[1024];
  std::size_t size = 0;

  void add(const char* part);
  // `value` in `base` (2 to 16, lowercase digits), padded with zeros to `width` digits.
  void add_number(std::uint64_t value, unsigned base = 10, int width = 0);
  // The log's own line start, "2026-12-31T13:50:14.123+00:00 [error] [4711] ".
  void add_line_start(const utc_time& now, std::uint64_t thread);
};

}  // namespace kv::platform
