// The DevTools port of a development build's window: read only from the variable the build
// names, which a release build leaves empty.
#include "window/debugging_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "settings.h"

namespace kv::window {
namespace {

constexpr char kVariable[] = "KV_DEV_REMOTE_DEBUGGING_PORT";

class DebuggingPort : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kVariable); }
};

TEST_F(DebuggingPort, TakesADecimalPortFromTheVariableAndNothingElse) {
  struct row {
    const char* value;
    int port;
  };
  const row rows[] = {
      {"9222", 9222}, {"1", 1},     {"65535", 65535}, {"0", 0},     {"65536", 0}, {"", 0},
      {"-1", 0},      {"92 22", 0}, {" 9222", 0},     {"9222x", 0}, {"0x10", 0},  {"099999", 0},
  };
  for (const row& r : rows) {
    ::setenv(kVariable, r.value, 1);
    EXPECT_EQ(remote_debugging_port(kVariable), r.port) << '"' << r.value << '"';
  }
  ::unsetenv(kVariable);
  EXPECT_EQ(remote_debugging_port(kVariable), 0);
}

// A release build names no variable, so the environment's value is never read.
TEST_F(DebuggingPort, AReleaseBuildOpensNoneWhateverTheEnvironmentSays) {
  ::setenv(kVariable, "9222", 1);
  EXPECT_EQ(remote_debugging_port(""), 0);
}

// This test build is a development build: the variable is the one the browser suites set.
TEST_F(DebuggingPort, TheDevelopmentBuildNamesTheVariable) {
  EXPECT_EQ(std::string(settings::kRemoteDebuggingVariable), kVariable);
}

}  // namespace
}  // namespace kv::window
