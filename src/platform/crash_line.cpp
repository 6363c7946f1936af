#include "platform/crash_line.h"

namespace kv::platform {

utc_time utc_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  std::int64_t era = days / 146097;
  std::int64_t of_era = days - era * 146097;
  std::int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  std::int64_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  utc_time time;
  time.year = static_cast<std::uint64_t>(year);
  time.month = static_cast<std::uint64_t>(month);
  time.day = static_cast<std::uint64_t>(day);
  time.hour = static_cast<std::uint64_t>(in_day / 3600);
  time.minute = static_cast<std::uint64_t>(in_day / 60 % 60);
  time.second = static_cast<std::uint64_t>(in_day % 60);
  time.millisecond = static_cast<std::uint64_t>(nanoseconds / 1000000);
  return time;
}

void crash_line::add(const char* part) {
  while (*part != '\0' && size < sizeof text) text[size++] = *part++;
}

void crash_line::add_number(std::uint64_t value, unsigned base, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && count < 24);
  while (count < width && count < 24) digits[count++] = '0';
  while (count > 0 && size < sizeof text) text[size++] = digits[--count];
}

void crash_line::add_line_start(const utc_time& now, std::uint64_t thread) {
  struct field {
    std::uint64_t value;
    int width;
    const char* after;
  };
  const field fields[] = {
      {now.year, 4, "-"},
      {now.month, 2, "-"},
      {now.day, 2, "T"},
      {now.hour, 2, ":"},
      {now.minute, 2, ":"},
      {now.second, 2, "."},
      {now.millisecond, 3, "+00:00 [error] ["},
  };
  for (const field& part : fields) {
    add_number(part.value, 10, part.width);
    add(part.after);
  }
  add_number(thread);
  add("] ");
}

}  // namespace kv::platform
