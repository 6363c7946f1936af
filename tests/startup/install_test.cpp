#include "startup/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/sha256.h"
#include "support/temp_dir.h"
#include "window/directory_watch.h"

namespace kv::startup {
namespace {

namespace fs = std::filesystem;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    target_ = root_ + "/Kavrona RP Windows.exe";
  }
  int temporaries() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().rfind("tmp", 0) == 0) ++count;
    }
    return count;
  }

  const std::string image_ = std::string(
                                 "\x7f"
                                 "ELF service\0",
                                 13) +
                             std::string(5000, 's');
  const std::string digest_ = platform::sha256_hex(image_);
  test::temp_dir directory_{"kv-install"};
  std::string root_;
  std::string target_;
};

TEST_F(Install, is_current_compares_the_digest_of_the_whole_file) {
  EXPECT_FALSE(is_current(target_, digest_)) << "missing";
  test::write_file(target_, image_);
  EXPECT_TRUE(is_current(target_, digest_));
  test::write_file(target_, image_ + "x");
  EXPECT_FALSE(is_current(target_, digest_));
  fs::remove(target_);
  fs::create_directory(target_);
  EXPECT_FALSE(is_current(target_, digest_)) << "not a file";
}

TEST_F(Install, a_current_file_is_not_written) {
  test::write_file(target_, image_);
  test::directory_watch watch(root_);
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list), install_result::current);
  EXPECT_TRUE(watch.names().empty());
}

TEST_F(Install, installs_an_owner_only_program_through_a_temporary) {
  test::write_file(target_, "old");
  test::directory_watch watch(root_);
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list), install_result::installed);
  EXPECT_EQ(test::read_file(target_), image_);
  struct stat status {};
  ASSERT_EQ(::stat(target_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(watch.saw_prefix("tmp"));
  EXPECT_EQ(temporaries(), 0);
  list.run();  // the temporary name is gone already; nothing else is removed
  EXPECT_EQ(test::read_file(target_), image_);
}

TEST_F(Install, failures_leave_the_temporary_to_the_clean_up) {
  fs::create_directories(target_ + "/inside");
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list), install_result::failed);
  EXPECT_EQ(temporaries(), 1) << "removed by the clean-up, after the alert";
  list.run();
  EXPECT_EQ(temporaries(), 0);
  EXPECT_TRUE(fs::is_directory(target_ + "/inside"));
}

TEST_F(Install, a_failed_check_after_the_rename_keeps_the_new_bytes) {
  base::cleanups list;
  std::string other_digest = platform::sha256_hex("something else");
  EXPECT_EQ(install(target_, image_, other_digest, list), install_result::failed);
  list.run();
  EXPECT_EQ(test::read_file(target_), image_);
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(Install, no_temporary_file_in_a_missing_directory) {
  base::cleanups list;
  EXPECT_EQ(install(root_ + "/missing/Kavrona RP Windows.exe", image_, digest_, list),
            install_result::no_temporary);
}

}  // namespace
}  // namespace kv::startup
