#include "base/cleanups.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::base {
namespace {

TEST(Cleanups, RunLastRegisteredFirstOnceOnEveryWayOut) {
  std::string order;
  {
    cleanups list;
    list.add([&] { order += "socket "; });
    list.add([&] { order += "temporary "; });
  }
  EXPECT_EQ(order, "temporary socket ");

  order.clear();
  {
    cleanups list;
    list.add([&] { order += "socket "; });
    list.add([&] { order += "temporary "; });
    list.run();
    EXPECT_EQ(order, "temporary socket ");
    list.add([&] { order += "later "; });
  }
  EXPECT_EQ(order, "temporary socket later ") << "each step runs once";
}

}  // namespace
}  // namespace kv::base
