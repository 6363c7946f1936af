#include "window/put_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "window/directory_watch.h"

namespace kv::window {
namespace {

namespace fs = std::filesystem;

struct file_identity {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const file_identity& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

file_identity identity(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {status.st_ino, status.st_mtim};
}

class PutFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    target_ = root_ + "/WebView2Loader.dll";
  }

  // Names in the directory that begin with "install-".
  int temporaries_left() const {
    return static_cast<int>(test::names_with_prefix(root_, "install-").size());
  }

  const std::string content_ = std::string("loader\0bytes\n", 13) + std::string(70'000, 'q');
  test::temp_dir directory_{"kv-put-file"};
  std::string root_;
  std::string target_;
};

TEST_F(PutFile, AnIdenticalFileIsNotRewritten) {
  test::write_file(target_, content_);
  // An old time, so that any rewrite would show.
  timespec old_times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target_.c_str(), old_times, 0), 0);
  file_identity before = identity(target_);

  test::directory_watch watch(root_);
  ASSERT_TRUE(watch.watching());
  EXPECT_TRUE(putFile(target_, content_, platform::real_system()));
  EXPECT_TRUE(identity(target_) == before);
  EXPECT_TRUE(watch.names().empty()) << "created: " << watch.names().front();
}

TEST_F(PutFile, AMissingOrDifferingFileIsReplacedThroughATemporary) {
  for (const auto& row : test::missing_or_differing(content_)) {
    SCOPED_TRACE(row.name);
    fs::remove(target_);
    if (row.content) test::write_file(target_, *row.content);
    test::directory_watch watch(root_);
    EXPECT_TRUE(putFile(target_, content_, platform::real_system()));
    EXPECT_EQ(test::read_file(target_), content_);
    EXPECT_TRUE(watch.saw_prefix("install-")) << "written through an install- temporary";
    EXPECT_EQ(temporaries_left(), 0);
  }
}

TEST_F(PutFile, AnEmptyContentIsPlacedToo) {
  EXPECT_TRUE(putFile(target_, "", platform::real_system()));
  EXPECT_TRUE(fs::is_regular_file(target_));
  EXPECT_EQ(fs::file_size(target_), 0u);
}

TEST_F(PutFile, FailsWhereNothingCanBePlaced) {
  // The directory is missing, or a file stands where it should be.
  EXPECT_FALSE(putFile(root_ + "/missing/WebView2Loader.dll", content_, platform::real_system()));
  test::write_file(root_ + "/not a directory", "x");
  EXPECT_FALSE(
      putFile(root_ + "/not a directory/WebView2Loader.dll", content_, platform::real_system()));
  if (::geteuid() != 0) {
    fs::create_directory(root_ + "/read only");
    fs::permissions(root_ + "/read only", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(
        putFile(root_ + "/read only/WebView2Loader.dll", content_, platform::real_system()));
    fs::permissions(root_ + "/read only", fs::perms::owner_all);
  }
}

TEST_F(PutFile, AFailedRenameLeavesTheTargetAndNoTemporary) {
  // A non-empty directory cannot be replaced by a file.
  fs::create_directories(target_ + "/inside");
  EXPECT_FALSE(putFile(target_, content_, platform::real_system()));
  EXPECT_TRUE(fs::is_directory(target_ + "/inside"));
  EXPECT_EQ(temporaries_left(), 0);
}

}  // namespace
}  // namespace kv::window
