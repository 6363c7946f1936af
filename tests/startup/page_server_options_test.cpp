// The values the launcher serves with, held here as literals rather than read from the defaults.
#include "startup/page_server_options.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kv::startup {
namespace {

using namespace std::chrono_literals;

TEST(PageServerOptions, AreTheLaunchersOwn) {
  http::server_options options = page_server_options();
  EXPECT_EQ(options.header_read_timeout, 4000ms);
  EXPECT_EQ(options.idle_timeout, 30000ms);
  EXPECT_EQ(options.header_limit, 1'048'576u);
}

}  // namespace
}  // namespace kv::startup
