#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  static unsigned mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(root_)) {
      result.insert(entry.path().filename().string());
    }
    return result;
  }

  test::temp_dir directory_{"kv-files"};
  std::string root_;
};

TEST_F(Files, ReadFileReturnsWholeContentOfRegularFilesOnly) {
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::write_file(path("big"), content);
  test::write_file(path("empty"), "");
  EXPECT_EQ(read_file(path("big"), platform::real_system()), content);
  EXPECT_EQ(read_file(path("empty"), platform::real_system()), "");

  EXPECT_EQ(read_file(path("missing"), platform::real_system()), std::nullopt);
  fs::create_directory(path("directory"));
  EXPECT_EQ(read_file(path("directory"), platform::real_system()), std::nullopt);
  // A FIFO without a writer would block a plain open; it is refused at once instead.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto read = std::async(std::launch::async,
                         [&] { return read_file(path("fifo"), platform::real_system()); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(read.get(), std::nullopt);
}

TEST_F(Files, MakeDirectoriesCreatesMissingParentsOwnerOnly) {
  std::string deep = path("a/b/c");
  ASSERT_TRUE(make_directories(deep, platform::real_system()));
  for (const char* name : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(path(name)), 0700u) << name;
  EXPECT_TRUE(make_directories(deep, platform::real_system())) << "an existing directory is reused";
  EXPECT_TRUE(make_directories(deep + "/", platform::real_system()));

  ::chmod(path("a").c_str(), 0755);
  EXPECT_TRUE(make_directories(path("a/d"), platform::real_system()));
  EXPECT_EQ(mode_of(path("a")), 0755u) << "existing parents keep their bits";

  test::write_file(path("file"), "x");
  EXPECT_FALSE(make_directories(path("file"), platform::real_system()));
  EXPECT_FALSE(make_directories(path("file/below"), platform::real_system()));
  EXPECT_FALSE(make_directories("", platform::real_system()));
}

TEST_F(Files, CreateUniqueFileIsExclusiveWithPrefixDigitsAndExactMode) {
  mode_t old_mask = ::umask(0177);  // would take the owner's execute bit away
  auto program = create_unique_file(root_, "tmp", file_use::program, platform::real_system());
  auto data = create_unique_file(root_, "tmp", file_use::data, platform::real_system());
  ::umask(old_mask);
  ASSERT_TRUE(program && data);
  EXPECT_NE(program->path, data->path);
  for (const auto* created : {&*program, &*data}) {
    std::string name = fs::path(created->path).filename().string();
    ASSERT_EQ(name.rfind("tmp", 0), 0u) << name;
    ASSERT_GT(name.size(), 3u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 3), std::string::npos) << name;
    EXPECT_EQ(fs::path(created->path).parent_path(), fs::path(root_));
  }
  EXPECT_EQ(mode_of(program->path), 0700u);
  EXPECT_EQ(mode_of(data->path), 0600u);

  EXPECT_TRUE(write_all(program->handle, "first ", platform::real_system()));
  EXPECT_TRUE(write_all(program->handle, std::string(100'000, 'z'), platform::real_system()));
  EXPECT_TRUE(close_file(program->handle, platform::real_system()));
  EXPECT_TRUE(close_file(data->handle, platform::real_system()));
  EXPECT_EQ(read_file(program->path, platform::real_system()),
            "first " + std::string(100'000, 'z'));
  EXPECT_EQ(read_file(data->path, platform::real_system()), "");

  EXPECT_EQ(create_unique_file(path("missing"), "tmp", file_use::data, platform::real_system()),
            std::nullopt);
  test::write_file(path("file"), "x");
  EXPECT_EQ(create_unique_file(path("file"), "tmp", file_use::data, platform::real_system()),
            std::nullopt);
}

TEST_F(Files, WriteAndCloseReportFailures) {
  auto created = create_unique_file(root_, "w", file_use::data, platform::real_system());
  ASSERT_TRUE(created);
  ASSERT_TRUE(close_file(created->handle, platform::real_system()));
  EXPECT_FALSE(write_all(created->handle, "late", platform::real_system()))
      << "a closed file cannot be written";
  EXPECT_FALSE(close_file(created->handle, platform::real_system())) << "a second close fails";
  // A file open for reading only fails to take bytes.
  native_file reader = ::open(created->path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(write_all(reader, "x", platform::real_system()));
  EXPECT_TRUE(close_file(reader, platform::real_system()));
}

TEST_F(Files, RenameReplacesAFileButNotADirectory) {
  test::write_file(path("from"), "new");
  test::write_file(path("to"), "old content");
  ASSERT_TRUE(rename_replace(path("from"), path("to"), platform::real_system()));
  EXPECT_EQ(read_file(path("to"), platform::real_system()), "new");
  EXPECT_FALSE(fs::exists(path("from")));

  test::write_file(path("from"), "new");
  fs::create_directories(path("busy/inside"));
  EXPECT_FALSE(rename_replace(path("from"), path("busy"), platform::real_system()));
  EXPECT_TRUE(fs::exists(path("busy/inside")));
  EXPECT_EQ(read_file(path("from"), platform::real_system()), "new");
  EXPECT_FALSE(rename_replace(path("missing"), path("to"), platform::real_system()));
}

TEST_F(Files, PlaceFileWritesRenamesAndChecksInThatOrder) {
  struct case_row {
    const char* name;
    std::string target;
    bool check_passes;
    placement result;
    const char* target_after;  // nullptr: not a file afterwards
    bool temporary_left;
  };
  const case_row rows[] = {
      {"placed over an old file", path("old"), true, placement::placed, "new bytes", false},
      {"placed where nothing was", path("none"), true, placement::placed, "new bytes", false},
      {"check fails after the rename", path("checked"), false, placement::not_verified, "new bytes",
       false},
      {"a directory in the way", path("busy"), true, placement::not_placed, nullptr, true},
      {"no directory for the temporary", path("missing/target"), true, placement::no_temporary,
       nullptr, false},
  };
  test::write_file(path("old"), "old content, longer than the new");
  test::write_file(path("checked"), "old");
  fs::create_directories(path("busy/inside"));
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> created;
    std::vector<std::string> checked;
    placement_steps steps{"tmp", file_use::program,
                          [&](const std::string& temporary) {
                            EXPECT_EQ(read_file(temporary, platform::real_system()), "")
                                << "announced before the write";
                            created.push_back(temporary);
                          },
                          [&](std::string_view placed) {
                            checked.emplace_back(placed);
                            return row.check_passes;
                          }};
    EXPECT_EQ(place_file(row.target, "new bytes", steps, platform::real_system()), row.result);
    if (row.result == placement::no_temporary) {
      EXPECT_TRUE(created.empty());
      continue;
    }
    ASSERT_EQ(created.size(), 1u);
    std::string name = fs::path(created[0]).filename().string();
    EXPECT_EQ(fs::path(created[0]).parent_path(), fs::path(row.target).parent_path());
    EXPECT_EQ(name.rfind("tmp", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 3), std::string::npos) << name;
    EXPECT_EQ(fs::exists(created[0]), row.temporary_left) << "the caller removes what is left";
    if (row.target_after) {
      EXPECT_EQ(read_file(row.target, platform::real_system()), row.target_after);
      EXPECT_EQ(mode_of(row.target), 0700u);
      EXPECT_EQ(checked, std::vector<std::string>{row.target_after});
    } else {
      EXPECT_TRUE(checked.empty()) << "nothing to check without a rename";
      EXPECT_EQ(read_file(created[0], platform::real_system()), "new bytes");
      EXPECT_TRUE(fs::exists(path("busy/inside")));
    }
  }
}

TEST_F(Files, PathExistsForAnythingAtThePath) {
  test::write_file(path("file"), "x");
  fs::create_directory(path("folder"));
  fs::create_symlink(path("gone"), path("dangling"));
  struct row {
    const char* name;
    bool exists;
  };
  const row table[] = {
      {"file", true},     {"folder", true},      {"dangling", true},
      {"missing", false}, {"file/below", false},
  };
  for (const row& r : table) EXPECT_EQ(path_exists(path(r.name)), r.exists) << r.name;
  EXPECT_FALSE(path_exists(""));
}

TEST_F(Files, RemoveFileAndRemoveTree) {
  test::write_file(path("file"), "x");
  EXPECT_TRUE(remove_file(path("file"), platform::real_system()));
  EXPECT_FALSE(remove_file(path("file"), platform::real_system()));

  fs::create_directories(path("tree/a/b"));
  test::write_file(path("tree/a/b/leaf"), "x");
  test::write_file(path("outside"), "kept");
  fs::create_symlink(path("outside"), path("tree/link"));
  EXPECT_TRUE(remove_tree(path("tree"), platform::real_system()));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(read_file(path("outside"), platform::real_system()), "kept")
      << "a link is removed, not followed";
  EXPECT_TRUE(remove_tree(path("tree"), platform::real_system())) << "nothing left to remove";
}

TEST_F(Files, CreateUniqueDirectoryIsNewEmptyAndOwnerOnly) {
  auto first = create_unique_directory(root_, "session-", platform::real_system());
  auto second = create_unique_directory(root_, "session-", platform::real_system());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string* created : {&*first, &*second}) {
    std::string name = fs::path(*created).filename().string();
    ASSERT_EQ(name.rfind("session-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
    EXPECT_GT(name.size(), 8u);
    EXPECT_EQ(mode_of(*created), 0700u);
    EXPECT_TRUE(fs::is_empty(*created));
  }
  EXPECT_EQ(create_unique_directory(path("missing"), "session-", platform::real_system()),
            std::nullopt);
}

TEST(Paths, JoinAndParent) {
  struct case_row {
    std::string_view directory, name, joined;
  };
  for (const case_row& row :
       {case_row{"/a/b", "c", "/a/b/c"}, case_row{"/a/b/", "c", "/a/b/c"}, case_row{"", "c", "c"},
        case_row{"/", "c", "/c"},
        case_row{"/a", "Kavrona RP Windows.exe", "/a/Kavrona RP Windows.exe"}}) {
    EXPECT_EQ(join_path(row.directory, row.name), row.joined);
  }
  EXPECT_EQ(parent_directory("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_directory("/c"), "/");
  EXPECT_EQ(parent_directory("c"), "");
}

}  // namespace
}  // namespace kv::platform
