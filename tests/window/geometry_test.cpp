#include "window/geometry.h"

#include <gtest/gtest.h>

namespace kv::window {
namespace {

TEST(Geometry, WindowSizeForScreens) {
  struct case_row {
    unsigned screen_width, screen_height;
    int width, height;
  };
  const case_row rows[] = {
      {1920, 1080, 1280, 850},
      {1366, 768, 1276, 678},
      {1280, 1024, 1190, 850},
      {1024, 768, 934, 678},
      {1370, 940, 1280, 850},  // exactly default + 90: the default
      {1369, 939, 1279, 849},
      {0, 0, 1280, 850},  // the metric query failed
      {200, 200, 1280, 850},
      {201, 201, 111, 111},
      {0xFFFFFFFFu, 0x80000000u, 1280, 850},  // a negative metric read as unsigned
  };
  for (const case_row& row : rows) {
    EXPECT_EQ(window_size(row.screen_width, kDefaultWidth), row.width) << row.screen_width;
    EXPECT_EQ(window_size(row.screen_height, kDefaultHeight), row.height) << row.screen_height;
  }
}

}  // namespace
}  // namespace kv::window
