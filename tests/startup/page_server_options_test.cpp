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
  EXPECT_EQ(options.body_limit, 6'291'456u);
  EXPECT_EQ(options.request_budget, 64u << 20);
  EXPECT_EQ(options.answer_budget, 256u << 20);
}

}  // namespace
}  // namespace kv::startup
