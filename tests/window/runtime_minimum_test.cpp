// The installed runtime against the browser baseline: only a major version below it is older.
#include "window/runtime_minimum.h"

#include <gtest/gtest.h>

#include "settings.h"

namespace kv::window {
namespace {

TEST(RuntimeMinimum, OnlyAMajorVersionBelowTheMinimumIsOlder) {
  struct row {
    const char* version;
    bool older;
  };
  const row rows[] = {
      {"100.0.1185.36", true},
      {"108.0.1462.54", true},
      {"109.0.1518.78", false},
      {"120.0.2210.91", false},
      {"1000.0", false},
      {"99", true},
      {"", false},
      {"beta", false},
      {"10x.0", false},
      {"9999999999.0", false},
      {" 100.0", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(runtime_older_than(r.version, 109), r.older) << '"' << r.version << '"';
  }
}

// This build's minimum is the Chrome line of the baseline: the Qt WebEngine 6.4 of Debian 12
// meets it.
TEST(RuntimeMinimum, TheLinuxWindowEngineMeetsTheBaseline) {
  EXPECT_EQ(settings::kBrowserRuntimeMinimum, 102);
  EXPECT_FALSE(runtime_older_than("102.0.5005.177", settings::kBrowserRuntimeMinimum));
}

}  // namespace
}  // namespace kv::window
