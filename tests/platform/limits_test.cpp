#include "platform/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace kv::platform {
namespace {

rlimit open_file_limit() {
  rlimit files{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  return files;
}

TEST(Limits, RaisesTheSoftOpenFileLimitToTheHardLimit) {
  rlimit before = open_file_limit();
  ASSERT_GT(before.rlim_max, 64u);
  // The common default: a soft limit of 1024 below a higher hard limit (or lower when the hard
  // limit is that low already).
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(1024, before.rlim_max - 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_TRUE(raise_open_file_limit());
  rlimit raised = open_file_limit();
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised.rlim_max, before.rlim_max);

  // Already at the hard limit: nothing to do, and still a success.
  EXPECT_TRUE(raise_open_file_limit());
  EXPECT_EQ(open_file_limit().rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kv::platform
