// When the launch service ends by itself: no page within a while of its start, or no word from
// the page for a while after it was last seen.
#pragma once

#include <chrono>
#include <optional>

namespace kv::launch_service {

using clock = std::chrono::steady_clock;

struct lifetime_limits {
  clock::duration no_page = std::chrono::seconds(120);
  clock::duration idle = std::chrono::seconds(30);
};

struct lifetime {
  clock::time_point started;
  std::optional<clock::time_point> last_contact;  // the page's last request
};

bool should_end(const lifetime& life, const lifetime_limits& limits, clock::time_point now);

}  // namespace kv::launch_service
