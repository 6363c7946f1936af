#include "platform/crash_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kv::platform {
namespace {

std::string text_of(const crash_line& line) {
  return std::string(line.text, line.size);
}

struct number_case {
  std::uint64_t value;
  unsigned base;
  int width;
  const char* text;
};

TEST(CrashLine, WritesNumbersInTheirBaseAndWidth) {
  const number_case cases[] = {
      {0, 10, 0, "0"},
      {4711, 10, 0, "4711"},
      {7, 10, 3, "007"},
      {2026, 10, 2, "2026"},
      {0xc0000005, 16, 8, "c0000005"},
      {0x1f, 16, 8, "0000001f"},
      {0, 16, 0, "0"},
      {UINT64_MAX, 10, 0, "18446744073709551615"},
      {UINT64_MAX, 16, 0, "ffffffffffffffff"},
      {5, 2, 0, "101"},
  };
  for (const number_case& c : cases) {
    crash_line line;
    line.add_number(c.value, c.base, c.width);
    EXPECT_EQ(text_of(line), c.text) << c.value << " in base " << c.base;
  }
}

TEST(CrashLine, CutsWhatPassesTheBufferEnd) {
  crash_line line;
  std::string long_part(sizeof line.text - 2, 'x');
  line.add(long_part.c_str());
  line.add("abc");
  line.add_number(12345);
  EXPECT_EQ(line.size, sizeof line.text);
  EXPECT_EQ(text_of(line), long_part + "ab");
}

struct time_case {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  const char* line_start;
};

TEST(CrashLine, StartsLikeTheLogsOwnLines) {
  const time_case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000+00:00 [error] [4711] "},
      {951782400, 5000000, "2000-02-29T00:00:00.005+00:00 [error] [4711] "},
      {1798725014, 123456789, "2026-12-31T13:50:14.123+00:00 [error] [4711] "},
      {4107542399, 999999999, "2100-02-28T23:59:59.999+00:00 [error] [4711] "},
      {4107542400, 0, "2100-03-01T00:00:00.000+00:00 [error] [4711] "},
  };
  for (const time_case& c : cases) {
    crash_line line;
    line.add_line_start(utc_from_unix(c.seconds, c.nanoseconds), 4711);
    EXPECT_EQ(text_of(line), c.line_start) << c.seconds;
  }
}

}  // namespace
}  // namespace kv::platform
