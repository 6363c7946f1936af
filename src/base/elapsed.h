// Whole milliseconds since a monotonic instant, for the log's durations.
#pragma once

#include <chrono>

namespace kv::base {

inline long long milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace kv::base
