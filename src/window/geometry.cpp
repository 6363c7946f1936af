#include "window/geometry.h"

namespace kv::window {

int window_size(unsigned metric, int fallback) {
  if (metric > 200 && metric - 90 < static_cast<unsigned>(fallback)) {
    return static_cast<int>(metric - 90);
  }
  return fallback;
}

}  // namespace kv::window
