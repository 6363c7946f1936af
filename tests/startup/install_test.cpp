#include "startup/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/sha256.h"
#include "support/faulty_system.h"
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
  int temporaries() const { return static_cast<int>(test::names_with_prefix(root_, "tmp").size()); }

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

TEST_F(Install, IsCurrentComparesTheDigestOfTheWholeFile) {
  EXPECT_FALSE(is_current(target_, digest_, platform::real_system())) << "missing";
  test::write_file(target_, image_);
  EXPECT_TRUE(is_current(target_, digest_, platform::real_system()));
  test::write_file(target_, image_ + "x");
  EXPECT_FALSE(is_current(target_, digest_, platform::real_system()));
  fs::remove(target_);
  fs::create_directory(target_);
  EXPECT_FALSE(is_current(target_, digest_, platform::real_system())) << "not a file";
}

TEST_F(Install, ACurrentFileIsNotWritten) {
  test::write_file(target_, image_);
  test::directory_watch watch(root_);
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list, platform::real_system()),
            install_result::current);
  EXPECT_TRUE(watch.names().empty());
}

TEST_F(Install, InstallsAnOwnerOnlyProgramThroughATemporary) {
  test::write_file(target_, "old");
  test::directory_watch watch(root_);
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list, platform::real_system()),
            install_result::installed);
  EXPECT_EQ(test::read_file(target_), image_);
  struct stat status {};
  ASSERT_EQ(::stat(target_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(watch.saw_prefix("tmp"));
  EXPECT_EQ(temporaries(), 0);
  list.run();  // the temporary name is gone already; nothing else is removed
  EXPECT_EQ(test::read_file(target_), image_);
}

TEST_F(Install, FailuresLeaveTheTemporaryToTheCleanUp) {
  fs::create_directories(target_ + "/inside");
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list, platform::real_system()),
            install_result::failed);
  EXPECT_EQ(temporaries(), 1) << "removed by the clean-up, after the alert";
  list.run();
  EXPECT_EQ(temporaries(), 0);
  EXPECT_TRUE(fs::is_directory(target_ + "/inside"));
}

TEST_F(Install, AFailedCheckAfterTheRenameKeepsTheNewBytes) {
  base::cleanups list;
  std::string other_digest = platform::sha256_hex("something else");
  EXPECT_EQ(install(target_, image_, other_digest, list, platform::real_system()),
            install_result::failed);
  list.run();
  EXPECT_EQ(test::read_file(target_), image_);
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(Install, NoTemporaryFileInAMissingDirectory) {
  base::cleanups list;
  EXPECT_EQ(install(root_ + "/missing/Kavrona RP Windows.exe", image_, digest_, list,
                    platform::real_system()),
            install_result::no_temporary);
}

// A read that fails after the first piece of the file: not current, so the image is written.
TEST_F(Install, AReadErrorInTheMiddleOfTheCheckIsNotCurrent) {
  test::write_file(target_, image_);
  test::faulty_system os;
  os.shorten(platform::operation::read, 1, 100);
  os.fail(platform::operation::read, 2, std::errc::io_error);
  EXPECT_FALSE(is_current(target_, digest_, os));
  EXPECT_EQ(os.calls(platform::operation::close_file), 1) << "closed after the error";

  test::faulty_system installing;
  installing.shorten(platform::operation::read, 1, 100);
  installing.fail(platform::operation::read, 2, std::errc::io_error);
  base::cleanups list;
  EXPECT_EQ(install(target_, image_, digest_, list, installing), install_result::installed);
  EXPECT_EQ(installing.calls(platform::operation::create_file), 1);
  list.run();
  EXPECT_EQ(test::read_file(target_), image_);
}

TEST_F(Install, EverySystemFaultHasItsResultAndLeavesNoTemporary) {
  using platform::operation;
  struct case_row {
    const char* name;
    operation op;
    int nth;
    std::errc error;
    int times;
    install_result result;
    int temporaries_before_clean_up;
    int calls;  // of the failing operation
  };
  const case_row rows[] = {
      {"no temporary", operation::create_file, 1, std::errc::no_space_on_device, 1,
       install_result::no_temporary, 0, 1},
      {"a taken name, then a free one", operation::create_file, 1, std::errc::file_exists, 1,
       install_result::installed, 0, 2},
      {"every name taken", operation::create_file, 1, std::errc::file_exists, 100,
       install_result::no_temporary, 0, 100},
      {"permission bits refused", operation::set_permissions, 1, std::errc::operation_not_permitted,
       1, install_result::no_temporary, 0, 1},
      {"write fails", operation::write, 1, std::errc::no_space_on_device, 1, install_result::failed,
       1, 1},
      {"close fails", operation::close_file, 2, std::errc::io_error, 1, install_result::failed, 1,
       2},
      {"rename fails", operation::rename_replace, 1, std::errc::permission_denied, 1,
       install_result::failed, 1, 1},
      {"read back fails", operation::open_for_reading, 2, std::errc::permission_denied, 1,
       install_result::failed, 0, 2},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_file(target_, "old");
    test::faulty_system os;
    os.fail(row.op, row.nth, row.error, row.times);
    base::cleanups list;
    EXPECT_EQ(install(target_, image_, digest_, list, os), row.result);
    EXPECT_EQ(os.calls(row.op), row.calls);
    EXPECT_EQ(temporaries(), row.temporaries_before_clean_up);
    list.run();
    EXPECT_EQ(temporaries(), 0);
    bool replaced =
        row.result == install_result::installed || row.op == operation::open_for_reading;
    EXPECT_EQ(test::read_file(target_), replaced ? image_ : "old");
  }
}

}  // namespace
}  // namespace kv::startup
