// How often a browser view is brought back after one of its processes failed: at most
// kViewRecoveriesPerMinute times within any 60 seconds. A failure beyond that ends the window, so
// that a browser that cannot stay up gives the player an alert instead of a flickering window.
// Header-only: the Qt shell library uses it too, without the rest of the window layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace kv::window {

inline constexpr int kViewRecoveriesPerMinute = 3;

class view_recovery_budget {
 public:
  using clock = std::chrono::steady_clock;

  // True, and counted, when one more recovery at `now` stays within the budget.
  bool spend(clock::time_point now) {
    while (!spent_.empty() && now - spent_.front() >= std::chrono::minutes(1)) spent_.pop_front();
    if (spent_.size() >= static_cast<std::size_t>(kViewRecoveriesPerMinute)) return false;
    spent_.push_back(now);
    return true;
  }

 private:
  std::deque<clock::time_point> spent_;
};

}  // namespace kv::window
