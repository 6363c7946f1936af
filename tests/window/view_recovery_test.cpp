#include "window/view_recovery.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kv::window {
namespace {

using std::chrono::seconds;

TEST(ViewRecoveryBudget, ThreeWithinAMinuteThenRefused) {
  view_recovery_budget budget;
  auto start = view_recovery_budget::clock::time_point() + seconds(1000);
  EXPECT_TRUE(budget.spend(start));
  EXPECT_TRUE(budget.spend(start + seconds(1)));
  EXPECT_TRUE(budget.spend(start + seconds(2)));
  EXPECT_FALSE(budget.spend(start + seconds(59)));
  // A refusal is not counted: once the first recovery is a minute old, one more is allowed.
  EXPECT_TRUE(budget.spend(start + seconds(60)));
  EXPECT_FALSE(budget.spend(start + seconds(60)));
}

TEST(ViewRecoveryBudget, SpreadOutFailuresAreAlwaysRecovered) {
  view_recovery_budget budget;
  auto now = view_recovery_budget::clock::time_point() + seconds(1000);
  for (int i = 0; i < 20; ++i, now += seconds(21)) EXPECT_TRUE(budget.spend(now)) << i;
}

}  // namespace
}  // namespace kv::window
