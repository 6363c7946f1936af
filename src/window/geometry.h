// The geometry rule: each side of the launcher window is its default, or the screen's side less
// 90 pixels where that is smaller. A metric of 200 or less (a failed query gives 0) keeps the
// default.
#pragma once

namespace kv::window {

inline constexpr int kDefaultWidth = 1280;
inline constexpr int kDefaultHeight = 850;

// One side of the window for a screen side of `metric` pixels.
int window_size(unsigned metric, int fallback);

}  // namespace kv::window
