#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

extern char** environ;

namespace kv::platform {
namespace {

// Sets (or, for nullopt, unsets) a variable for the length of one case.
class scoped_variable {
 public:
  scoped_variable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scoped_variable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Environment, VariableAndEntriesInOrder) {
  scoped_variable set("KV_TEST_VARIABLE", "a=b ü");
  scoped_variable empty("KV_TEST_EMPTY", "");
  scoped_variable unset("KV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(environment_variable("KV_TEST_VARIABLE"), "a=b ü");
  EXPECT_EQ(environment_variable("KV_TEST_EMPTY"), "");
  EXPECT_EQ(environment_variable("KV_TEST_UNSET"), std::nullopt);

  std::vector<std::string> expected;
  for (char** entry = environ; *entry != nullptr; ++entry) expected.emplace_back(*entry);
  EXPECT_EQ(environment_entries(), expected);
}

TEST(Environment, UserCacheDirectoryRules) {
  using value = std::optional<std::string>;
  struct case_row {
    value xdg_cache_home, home, expected;
  };
  const case_row rows[] = {
      {"/x/cache", "/home/u", "/x/cache"},
      {std::nullopt, "/home/u", "/home/u/.cache"},
      {"", "/home/u", "/home/u/.cache"},
      {"relative/cache", "/home/u", "/home/u/.cache"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
      {"/x/Кэш", std::nullopt, "/x/Кэш"},
  };
  for (const case_row& row : rows) {
    scoped_variable xdg("XDG_CACHE_HOME", row.xdg_cache_home);
    scoped_variable home("HOME", row.home);
    EXPECT_EQ(user_cache_directory(), row.expected)
        << "XDG_CACHE_HOME=" << row.xdg_cache_home.value_or("(unset)")
        << " HOME=" << row.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kv::platform
