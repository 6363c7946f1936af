// The update check against the stand-in release feed over real TLS: every case of the feed's
// rules and of the download, the daily stamp, and each file operation in the executable's folder
// failing through the platform's fault seam. Whatever is refused or fails leaves the folder as it
// was and writes one log line.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/self_image.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "support/child.h"
#include "support/faulty_system.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "update/feed.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::update::outcome;

constexpr char kOldImage[] = "the running launcher's bytes";

std::string test_public_key() {
  return kv::test::read_file(std::string(KV_BINARY_DIR) + "/update-test-key/public.txt");
}

// A release of a few hundred KiB, so that it arrives in many pieces.
std::string release_bytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 300 * 1024; ++i)
    bytes += "release line " + std::to_string(i) + "\n";
  return bytes;
}

std::string seconds(std::chrono::system_clock::time_point time) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The stand-in feed (one for the whole suite) and, per test, a folder with the "running"
// executable, a stamp path and a log of its own.
class UpdateCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    release_ = new kv::test::temp_dir("kv-update-release");
    kv::test::write_file(release_->path() + "/release", release_bytes());
    const std::string ca = KV_TEST_CA_DIR;
    feed_ = new kv::test::stand_in(
        "release-feed/release_feed.py",
        {"--release", release_->path() + "/release", "--cert", ca + "/server.pem", "--key",
         ca + "/server-key.pem", "--signing-key",
         std::string(KV_BINARY_DIR) + "/update-test-key/key.pem", "--current", "0.28.0"});
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete release_;
  }

  void SetUp() override {
    ASSERT_TRUE(folder_.created() && logs_.created());
    executable_ = folder_.path() + "/kavrona-launcher";
    stamp_ = logs_.path() + "/" + kv::update::kStampFileName;
    kv::test::write_file(executable_, kOldImage);
    ASSERT_TRUE(kv::log::open(logs_.path()));
  }

  kv::update::update_settings settings_for(const std::string& name) const {
    kv::update::update_settings settings;
    settings.feed =
        "https://127.0.0.1:" + std::to_string(feed_->ports.at(0)) + "/" + name + "/feed.json";
    settings.public_key = test_public_key();
    settings.version = "0.28.0";
    settings.platform = "linux-x64";  // the stand-in's default
    settings.fetch.ca_file = std::string(KV_TEST_CA_DIR) + "/ca.pem";
    settings.fetch.exchange_timeout = 3s;
    settings.fetch.stall_timeout = 1s;
    return settings;
  }

  outcome check(const std::string& name, kv::platform::system& os = kv::platform::real_system()) {
    return kv::update::check_for_update(settings_for(name), executable_, stamp_, now_, os, gate_);
  }

  // The requests for this test's releases, of every case.
  int downloads() {
    int count = 0;
    std::string paths = feed_->command("paths");
    re2::StringPiece input(paths);
    while (RE2::FindAndConsume(&input, "/release\"")) ++count;
    return count;
  }

  int requests() {
    int count = -1;
    RE2::FullMatch(feed_->command("count"), "count ([0-9]+)", &count);
    return count;
  }

  // The update's lines of this test's log.
  std::vector<std::string> update_lines() const {
    std::vector<std::string> lines;
    for (const std::string& text :
         kv::test::logged_in(kv::test::read_file(logs_.path() + "/launcher.log"))) {
      if (text.starts_with("update")) lines.push_back(text);
    }
    return lines;
  }

  // The update's warnings: its refusals and failures.
  std::vector<std::string> update_warnings() const {
    std::vector<std::string> warnings;
    for (const std::string& line : update_lines()) {
      if (line.starts_with("update refused") || line.starts_with("update check failed")) {
        warnings.push_back(line);
      }
    }
    return warnings;
  }

  // The folder holds the old executable alone.
  void expect_nothing_changed() const {
    EXPECT_EQ(kv::test::read_file(executable_), kOldImage);
    EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"kavrona-launcher"});
  }

  // The stamp holds the check's time and `failures`, the failed fetches of the feed in a row.
  void expect_stamp(int failures) const {
    EXPECT_EQ(kv::test::read_file(stamp_),
              seconds(now_) + (failures > 0 ? " " + std::to_string(failures) : ""));
  }

  static kv::test::temp_dir* release_;
  static kv::test::stand_in* feed_;
  kv::test::temp_dir folder_{"kv-update-folder"};
  kv::test::temp_dir logs_{"kv-update-log"};
  std::string executable_;
  std::string stamp_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  kv::update::swap_gate gate_;
};

kv::test::temp_dir* UpdateCheck::release_ = nullptr;
kv::test::stand_in* UpdateCheck::feed_ = nullptr;

TEST_F(UpdateCheck, NewerReleaseIsStagedInTheExecutablesPlace) {
  EXPECT_EQ(check("good"), outcome::staged);
  EXPECT_EQ(kv::test::read_file(executable_), release_bytes());
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"kavrona-launcher"});
  expect_stamp(0);
  EXPECT_EQ(
      kv::test::missing_in_order(
          update_lines(), {"update check started: feed at https://127[.]0[.]0[.]1:[0-9]+",
                           "update 0[.]29[.]0 found: 307[0-9]+ bytes",
                           "update 0[.]29[.]0 downloaded and checked: [0-9]+ bytes in [0-9]+ ms",
                           "update 0[.]29[.]0 staged; used at the next start"}),
      "");
}

TEST_F(UpdateCheck, SameVersionIsCurrentAndMovesTheStamp) {
  EXPECT_EQ(check("equal"), outcome::current);
  EXPECT_EQ(kv::test::read_file(executable_), kOldImage);
  EXPECT_TRUE(fs::exists(stamp_));
  EXPECT_EQ(update_lines().back(), "update: 0.28.0 is current");
}

struct refused_case {
  const char* feed;
  outcome expected;
  const char* line;  // the one warning, as a pattern
  int failures = 0;  // the feed itself could not be fetched: the stamp counts it
};

void PrintTo(const refused_case& row, std::ostream* out) {
  *out << row.feed;
}

// "bad-signature" -> "BadSignature".
std::string case_name(const testing::TestParamInfo<refused_case>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.feed; *c != '\0'; ++c) {
    if (*c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

class UpdateRefusal : public UpdateCheck, public testing::WithParamInterface<refused_case> {};

TEST_P(UpdateRefusal, ChangesNothingAndLogsOneLine) {
  const refused_case& row = GetParam();
  EXPECT_EQ(check(row.feed), row.expected);
  expect_nothing_changed();
  expect_stamp(row.failures);
  std::vector<std::string> warnings = update_warnings();
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(update_lines());
  EXPECT_TRUE(RE2::FullMatch(warnings[0], row.line)) << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Feed, UpdateRefusal,
    testing::Values(
        refused_case{"bad-signature", outcome::refused,
                     "update refused: the signature does not match the feed"},
        refused_case{"no-signature", outcome::refused, "update refused: no signature: .*404.*", 1},
        refused_case{"older", outcome::refused,
                     "update refused: the feed's version 0[.]0[.]1 is older than 0[.]28[.]0"},
        refused_case{"expired", outcome::refused,
                     "update refused: the feed expired at 2020-01-01T00:00:00Z"},
        refused_case{"bad-expiry", outcome::refused,
                     "update refused: the feed's expiry is not a UTC time .*"},
        refused_case{"not-object", outcome::refused,
                     "update refused: the feed is not a JSON object"},
        refused_case{"missing-field", outcome::refused, "update refused: the feed lacks .*"},
        refused_case{"http-url", outcome::refused, "update refused: the release url is not https"},
        refused_case{"size-over-limit", outcome::refused,
                     "update refused: the release size 67108865 is not from 1 byte to 64 MiB"},
        refused_case{"size-zero", outcome::refused,
                     "update refused: the release size 0 is not from 1 byte to 64 MiB"},
        refused_case{"nul-byte", outcome::refused, "update refused: the feed holds a NUL byte"},
        refused_case{"byte-order-mark", outcome::refused,
                     "update refused: the feed begins with a byte order mark"},
        refused_case{"bytes-after-object", outcome::refused,
                     "update refused: the feed is not a JSON object"},
        refused_case{"key-twice", outcome::refused, "update refused: the feed names a key twice"},
        refused_case{"key-twice-escaped", outcome::refused,
                     "update refused: the feed names a key twice"},
        refused_case{"version-leading-zero", outcome::refused,
                     "update refused: the feed's version is not 1 to 4 dot-separated numbers "
                     "without leading zeros"},
        refused_case{"expiry-too-far", outcome::refused,
                     "update refused: the feed's expiry [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z lies "
                     "more than 400 days ahead"},
        refused_case{"other-product", outcome::refused,
                     "update refused: the feed is for another product"},
        refused_case{"other-platform", outcome::refused,
                     "update refused: the feed is for windows-x64, not linux-x64"},
        refused_case{"unknown-platform", outcome::refused,
                     "update refused: the feed is for an unknown platform, not linux-x64"},
        refused_case{"no-product", outcome::refused, "update refused: the feed lacks .*"},
        refused_case{"no-platform", outcome::refused, "update refused: the feed lacks .*"},
        refused_case{"feed-redirects-to-http", outcome::failed,
                     "update check failed: the feed: Unsupported protocol.*", 1},
        refused_case{"release-redirects-to-http", outcome::failed,
                     "update check failed: the download of 0[.]29[.]0 after 0 bytes: Unsupported "
                     "protocol.*"},
        refused_case{"feed-too-large", outcome::refused, "update refused: the feed is over 64 KiB"},
        refused_case{"feed-stalls", outcome::failed, "update check failed: the feed: .*[Tt]ime.*",
                     1},
        refused_case{"no-such-feed", outcome::failed, "update check failed: the feed: .*404.*", 1},
        refused_case{"digest-not-lower-hex", outcome::refused,
                     "update refused: the release sha256 is not 64 lower-case hexadecimal digits"},
        refused_case{"wrong-digest", outcome::refused,
                     "update refused: the download of 0[.]29[.]0 does not have the feed's sha256"},
        refused_case{"size-larger", outcome::refused,
                     "update refused: the download of 0[.]29[.]0 is [0-9]+ bytes, not the "
                     "feed's [0-9]+"},
        refused_case{"size-smaller", outcome::refused,
                     "update refused: the download of 0[.]29[.]0 is larger than the feed's [0-9]+ "
                     "bytes"},
        refused_case{"cut", outcome::failed,
                     "update check failed: the download of 0[.]29[.]0 after [0-9]+ bytes: .*"},
        refused_case{"download-stalls", outcome::failed,
                     "update check failed: the download of 0[.]29[.]0 after 0 bytes: .*[Tt]ime.*"},
        refused_case{"download-missing", outcome::failed,
                     "update check failed: the download of 0[.]29[.]0 after 0 bytes: .*404.*"}),
    case_name);

// One failing call of the system in the executable's folder, and the one line it is logged with.
struct folder_fault {
  const char* name;
  kv::platform::operation op;
  int nth;  // the stamp's read when the check starts is open_for_reading's first call
  std::errc error;
  const char* line;  // a pattern
};

void PrintTo(const folder_fault& row, std::ostream* out) {
  *out << row.name;
}

std::string fault_name(const testing::TestParamInfo<folder_fault>& row) {
  return row.param.name;
}

class UpdateFolderFault : public UpdateCheck, public testing::WithParamInterface<folder_fault> {};

TEST_P(UpdateFolderFault, LeavesTheLauncherAsItWasAndLogsIt) {
  const folder_fault& row = GetParam();
  kv::test::faulty_system os;
  os.fail(row.op, row.nth, row.error);
  EXPECT_EQ(check("good", os), outcome::failed);
  EXPECT_GE(os.calls(row.op), row.nth);
  expect_nothing_changed();
  expect_stamp(0);
  std::vector<std::string> warnings = update_warnings();
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(update_lines());
  EXPECT_TRUE(RE2::FullMatch(warnings[0], row.line)) << warnings[0];
}

using kv::platform::operation;

// What each fault is logged as.
constexpr char kFolderNotWritable[] =
    "update check failed: update 0[.]29[.]0 not staged: the launcher's folder cannot be written";
constexpr char kDownloadNotWritten[] =
    "update check failed: the download of 0[.]29[.]0 after [0-9]+ bytes: cannot be written";
constexpr char kFileNotWritten[] =
    "update check failed: update 0[.]29[.]0 not staged: the file cannot be written";
constexpr char kNotReadBack[] =
    "update check failed: update 0[.]29[.]0 not staged: the file cannot be read back";
constexpr char kNotReplaced[] =
    "update check failed: update 0[.]29[.]0 not staged: the launcher cannot be replaced";
constexpr char kNoMode[] =
    "update check failed: update 0[.]29[.]0 not staged: the launcher's mode cannot be given to "
    "the file";
constexpr char kChanged[] =
    "update check failed: update 0[.]29[.]0 not staged: the file changed after its check";

// The read-back's calls: a read per 64 KiB, and one at the end.
int reads_of_one_check() {
  return static_cast<int>(release_bytes().size() / (64 * 1024)) + 2;
}

INSTANTIATE_TEST_SUITE_P(
    Seam, UpdateFolderFault,
    testing::Values(
        folder_fault{"Create", operation::create_file, 1, std::errc::read_only_file_system,
                     kFolderNotWritable},
        folder_fault{"Permissions", operation::set_permissions, 1,
                     std::errc::operation_not_permitted, kFolderNotWritable},
        folder_fault{"Write", operation::write, 1, std::errc::no_space_on_device,
                     kDownloadNotWritten},
        folder_fault{"LaterWrite", operation::write, 5, std::errc::no_space_on_device,
                     kDownloadNotWritten},
        folder_fault{"Flush", operation::flush, 1, std::errc::io_error, kFileNotWritten},
        folder_fault{"Mode", operation::copy_permissions, 1, std::errc::operation_not_permitted,
                     kNoMode},
        folder_fault{"ReadBack", operation::read_at, 1, std::errc::io_error, kNotReadBack},
        folder_fault{"Replace", operation::exchange, 1, std::errc::permission_denied, kNotReplaced},
        // The name holds another file once swapped: swapped back.
        folder_fault{"NotTheFileChecked", operation::same_file, 1, std::errc::io_error,
                     kNotReplaced},
        folder_fault{"ReadAgain", operation::read_at, reads_of_one_check() + 1, std::errc::io_error,
                     kChanged}),
    fault_name);

// Program Files, say: the first file created in the executable's folder is refused.
TEST_F(UpdateCheck, ReadOnlyFolderIsLoggedAsSuch) {
  kv::test::faulty_system os;
  os.fail(operation::create_file, 1, std::errc::read_only_file_system);
  int before = downloads();
  EXPECT_EQ(check("good", os), outcome::failed);
  // Nothing is downloaded into a folder that cannot take it.
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(os.paths(operation::create_file).size(), 2u) << "the download's, then the stamp's";
  EXPECT_EQ(kv::platform::parent_directory(os.paths(operation::create_file).at(0)), folder_.path());
  expect_nothing_changed();
  EXPECT_EQ(update_lines().back(),
            "update check failed: update 0.29.0 not staged: the launcher's folder cannot be "
            "written");
}

// A file open as a staged download is: through a handle held from before the swap to after it.
struct held_file {
  explicit held_file(const std::string& path)
      : file(kv::platform::real_system().open_for_reading(path).file) {}
  ~held_file() { kv::platform::real_system().close_file(file); }
  kv::platform::native_file file;
};

std::vector<std::string> file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
  return names;
}

// The Windows replacement of the running image, two renames, on any system: each failing rename
// leaves the executable as it was, the second by undoing the first, and so does a new file that
// fails its check once it has the name.
TEST(UpdateMovingAside, EachFailingStepLeavesTheExecutable) {
  struct row {
    const char* name;
    kv::platform::operation failing;  // read: none fails
    bool checks;                      // what the check once in place says
    bool leftover;                    // a .old of an earlier run is there
    bool replaced;
    std::vector<std::string> renamed;  // rename_replace's targets, in order
    std::vector<std::string> moved;    // rename_open's targets, in order
  };
  const row rows[] = {
      {"none fails",
       operation::read,
       true,
       false,
       true,
       {"kavrona-launcher.exe.old"},
       {"kavrona-launcher.exe"}},
      {"a leftover is replaced",
       operation::read,
       true,
       true,
       true,
       {"kavrona-launcher.exe.old"},
       {"kavrona-launcher.exe"}},
      {"the move aside fails",
       operation::rename_replace,
       true,
       false,
       false,
       {"kavrona-launcher.exe.old"},
       {}},
      {"the new name fails and is undone",
       operation::rename_open,
       true,
       false,
       false,
       {"kavrona-launcher.exe.old", "kavrona-launcher.exe"},
       {"kavrona-launcher.exe"}},
      {"the check in place fails and is undone",
       operation::read,
       false,
       false,
       false,
       {"kavrona-launcher.exe.old", "kavrona-launcher.exe"},
       {"kavrona-launcher.exe", ".kavrona-update-123"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kv::test::temp_dir folder("kv-update-aside");
    ASSERT_TRUE(folder.created());
    const std::string executable = folder.path() + "/kavrona-launcher.exe";
    const std::string staged = folder.path() + "/.kavrona-update-123";
    const std::string aside = kv::platform::previous_image_path(executable);
    kv::test::write_file(executable, kOldImage);
    kv::test::write_file(staged, "the new release");
    if (r.leftover) kv::test::write_file(aside, "an older image");
    kv::test::faulty_system os;
    if (r.failing != operation::read) os.fail(r.failing, 1, std::errc::permission_denied);

    held_file held(staged);
    EXPECT_EQ(kv::platform::replace_moving_aside(
                  held.file, staged, executable, [&] { return r.checks; }, os),
              r.replaced ? kv::platform::replacement::replaced : kv::platform::replacement::kept);
    EXPECT_EQ(file_names(os.paths(operation::rename_replace)), r.renamed);
    EXPECT_EQ(file_names(os.paths(operation::rename_open)), r.moved);
    if (r.replaced) {
      EXPECT_EQ(kv::test::read_file(executable), "the new release");
      EXPECT_EQ(kv::test::read_file(aside), kOldImage);
      EXPECT_EQ(names_in(folder.path()),
                (std::set<std::string>{"kavrona-launcher.exe", "kavrona-launcher.exe.old"}));
    } else {
      EXPECT_EQ(kv::test::read_file(executable), kOldImage);
      EXPECT_EQ(kv::test::read_file(staged), "the new release");
      EXPECT_EQ(names_in(folder.path()),
                (std::set<std::string>{"kavrona-launcher.exe", ".kavrona-update-123"}));
    }
  }
}

// The Linux replacement: one exchange of names, undone by another when the new file fails its
// check in place or is not the file that was checked; a rename where the file system has no
// exchange. The name never names nothing.
TEST(UpdateExchanging, EachFailingStepLeavesTheExecutable) {
  struct row {
    const char* name;
    kv::platform::operation failing;  // read: none fails
    std::errc error;
    bool checks;
    kv::platform::replacement result;
    int exchanges;
    const char* at_staged;  // what the temporary's name holds after; nullptr: nothing
  };
  using kv::platform::replacement;
  const row rows[] = {
      {"none fails", operation::read, {}, true, replacement::replaced, 1, kOldImage},
      {"the exchange fails", operation::exchange, std::errc::permission_denied, true,
       replacement::kept, 1, "the new release"},
      {"the check in place fails",
       operation::read,
       {},
       false,
       replacement::kept,
       2,
       "the new release"},
      {"the name holds another file", operation::same_file, std::errc::io_error, true,
       replacement::kept, 2, "the new release"},
      {"no exchange on this file system", operation::exchange, std::errc::operation_not_supported,
       true, replacement::replaced, 1, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kv::test::temp_dir folder("kv-update-exchange");
    ASSERT_TRUE(folder.created());
    const std::string executable = folder.path() + "/kavrona-launcher";
    const std::string staged = folder.path() + "/.kavrona-update-123";
    kv::test::write_file(executable, kOldImage);
    kv::test::write_file(staged, "the new release");
    kv::test::faulty_system os;
    if (r.failing != operation::read) os.fail(r.failing, 1, r.error);

    held_file held(staged);
    EXPECT_EQ(kv::platform::replace_exchanging(
                  held.file, staged, executable, [&] { return r.checks; }, os),
              r.result);
    EXPECT_EQ(os.calls(operation::exchange), r.exchanges);
    EXPECT_EQ(kv::test::read_file(executable),
              r.result == replacement::replaced ? "the new release" : kOldImage);
    if (r.at_staged != nullptr) {
      EXPECT_EQ(kv::test::read_file(staged), r.at_staged);
    } else {
      EXPECT_FALSE(fs::exists(staged));
    }
  }
}

// What earlier runs left beside the executable is removed at the next start: the image a staged
// update moved aside and every unfinished download, and nothing else; what cannot be is logged.
TEST_F(UpdateCheck, LeftoversAreRemovedOrLogged) {
  const std::string aside = kv::platform::previous_image_path(executable_);
  const std::string folder = folder_.path();
  struct row {
    const char* name;
    kv::platform::operation failing;  // read: none fails
    std::set<std::string> left;
    const char* line;
  };
  const std::set<std::string> others = {"kavrona-launcher", ".kavrona-update-",
                                        ".kavrona-update-1x", "kavrona-update-12", "notes.txt"};
  auto with = [&](std::set<std::string> more) {
    more.insert(others.begin(), others.end());
    return more;
  };
  const row rows[] = {
      {"removed", operation::read, others, "update: unfinished downloads removed: 3"},
      {"one held", operation::remove_file, with({"kavrona-launcher.old"}),
       "update: the previous launcher image cannot be removed"},
      {"unlisted", operation::list_directory,
       with({".kavrona-update-1", ".kavrona-update-22", ".kavrona-update-18446744073709551615"}),
       "update: the launcher's folder cannot be listed for leftover downloads"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kv::test::write_file(aside, kOldImage);
    for (const char* name :
         {".kavrona-update-1", ".kavrona-update-22", ".kavrona-update-18446744073709551615"}) {
      kv::test::write_file(folder + "/" + name, "part of a download");
    }
    for (const std::string& name : others) {
      if (name != "kavrona-launcher") kv::test::write_file(folder + "/" + name, "not ours");
    }
    kv::test::faulty_system os;
    if (r.failing != operation::read) os.fail(r.failing, 1, std::errc::permission_denied);
    kv::update::remove_leftovers(executable_, os);
    EXPECT_EQ(names_in(folder), r.left);
    std::vector<std::string> lines = update_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), r.line), lines.end())
        << testing::PrintToString(lines);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != "kavrona-launcher") fs::remove(entry.path());
    }
  }
  // Nothing to remove: nothing is logged.
  std::size_t lines = update_lines().size();
  kv::update::remove_leftovers(executable_, kv::platform::real_system());
  EXPECT_EQ(update_lines().size(), lines);
}

TEST_F(UpdateCheck, StampHoldsTheNextCheckOff) {
  auto now = std::chrono::system_clock::now();
  struct row {
    const char* name;
    std::optional<std::string> stamp;
    bool checked;
  };
  const row rows[] = {
      {"no stamp", std::nullopt, true},
      {"an hour ago", seconds(now - 1h), false},
      {"just under a day ago", seconds(now - 24h + 1min), false},
      {"a day ago", seconds(now - 24h - 1s), true},
      {"in the future", seconds(now + 2h), true},
      {"garbage", "soon", true},
      {"one failed fetch, under an hour ago", seconds(now - 59min) + " 1", false},
      {"one failed fetch, an hour ago", seconds(now - 1h - 1s) + " 1", true},
      {"three failed fetches, under 4 hours ago", seconds(now - 4h + 1min) + " 3", false},
      {"three failed fetches, 4 hours ago", seconds(now - 4h - 1s) + " 3", true},
      {"many failed fetches, under a day ago", seconds(now - 24h + 1min) + " 40", false},
      {"many failed fetches, a day ago", seconds(now - 24h - 1s) + " 40", true},
      {"no count", seconds(now - 1h) + " ", true},
      {"a count of 0", seconds(now - 1h) + " 0", true},
      {"a count and more", seconds(now - 1h) + " 1 2", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(stamp_);
    if (r.stamp) kv::test::write_file(stamp_, *r.stamp);
    int before = requests();
    outcome got = kv::update::check_for_update(settings_for("equal"), executable_, stamp_, now,
                                               kv::platform::real_system());
    EXPECT_EQ(got, r.checked ? outcome::current : outcome::not_due);
    EXPECT_EQ(requests() - before, r.checked ? 2 : 0);
    // A check that read the feed moves the stamp to its time; one not due leaves it.
    EXPECT_EQ(kv::test::read_file(stamp_), r.checked ? seconds(now) : r.stamp.value_or(""));
  }
}

// Whatever a check that read the feed comes to, the next comes a day later; a feed that cannot be
// fetched is tried again sooner, the wait doubling from an hour, until a fetch succeeds.
TEST_F(UpdateCheck, EveryCheckThatReadTheFeedHoldsTheNextOffForADay) {
  struct row {
    const char* feed;
    std::optional<std::string> stamp_before;
    std::string stamp_after;  // with "T" for the check's time
  };
  const std::string earlier = seconds(now_ - 25h);
  const row rows[] = {
      {"bad-signature", "12345", "T"},           {"wrong-digest", std::nullopt, "T"},
      {"download-missing", earlier + " 3", "T"}, {"no-such-feed", std::nullopt, "T 1"},
      {"no-such-feed", earlier + " 1", "T 2"},   {"feed-stalls", earlier + " 5", "T 6"},
      {"no-signature", earlier, "T 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.feed) + " after " + r.stamp_before.value_or("no stamp"));
    fs::remove(stamp_);
    if (r.stamp_before) kv::test::write_file(stamp_, *r.stamp_before);
    check(r.feed);
    std::string expected = r.stamp_after;
    expected.replace(0, 1, seconds(now_));
    EXPECT_EQ(kv::test::read_file(stamp_), expected);
  }
}

// A release refused after its download is downloaded once, not at every start.
TEST_F(UpdateCheck, RefusedReleaseIsDownloadedOnceADay) {
  int before = downloads();
  EXPECT_EQ(check("wrong-digest"), outcome::refused);
  EXPECT_EQ(downloads() - before, 1);
  for (std::chrono::minutes later : {1min, 60min, 23h + 59min}) {
    EXPECT_EQ(kv::update::check_for_update(settings_for("wrong-digest"), executable_, stamp_,
                                           now_ + later, kv::platform::real_system(), gate_),
              outcome::not_due);
  }
  EXPECT_EQ(downloads() - before, 1);
  EXPECT_EQ(kv::update::check_for_update(settings_for("wrong-digest"), executable_, stamp_,
                                         now_ + 24h + 1s, kv::platform::real_system(), gate_),
            outcome::refused);
  EXPECT_EQ(downloads() - before, 2);
  expect_nothing_changed();
}

// The replacement has the mode of the file it replaces, whatever the umask.
TEST_F(UpdateCheck, ReplacementKeepsTheExecutablesMode) {
  for (fs::perms mode : {fs::perms(0755), fs::perms(0700), fs::perms(0750), fs::perms(0555)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    kv::test::write_file(executable_, kOldImage);
    fs::permissions(executable_, mode);
    fs::remove(stamp_);
    mode_t umask_before = ::umask(077);
    outcome got = check("good");
    ::umask(umask_before);
    EXPECT_EQ(got, outcome::staged);
    EXPECT_EQ(fs::status(executable_).permissions(), mode);
    EXPECT_EQ(kv::test::read_file(executable_), release_bytes());
  }
}

// Another program writes the download, or puts another file under its name, after its check and
// before the rename: what is installed is what was checked, or nothing.
TEST_F(UpdateCheck, WriterBetweenTheCheckAndTheRenameIsNotInstalled) {
  const std::string foreign = "#!/bin/sh\necho foreign\n";  // 23 bytes
  struct row {
    const char* name;
    bool replace_the_name;  // a new file under the name, rather than a write into it
  };
  for (const row& r : {row{"writes into it", false}, row{"renames another file over it", true}}) {
    SCOPED_TRACE(r.name);
    kv::test::write_file(executable_, kOldImage);
    fs::remove(stamp_);
    kv::test::faulty_system os;
    std::string written;
    // The swap's first step, the exchange on Linux: the moment between the check and the rename.
    os.interfere(operation::exchange, 1, [&](const std::string&) {
      for (const auto& entry : fs::directory_iterator(folder_.path())) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(".kavrona-update-")) continue;
        written = entry.path().string();
        if (r.replace_the_name) {
          kv::test::write_file(written + ".other", foreign);
          fs::rename(written + ".other", written);
        } else {
          int fd = ::open(written.c_str(), O_WRONLY | O_TRUNC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, foreign.data(), foreign.size()),
                    static_cast<ssize_t>(foreign.size()));
          ::close(fd);
        }
      }
    });
    EXPECT_EQ(check("good", os), outcome::failed);
    EXPECT_FALSE(written.empty());
    expect_nothing_changed();
    std::vector<std::string> warnings = update_warnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(RE2::FullMatch(warnings.back(), r.replace_the_name ? kNotReplaced : kChanged))
        << warnings.back();
    for (const std::string& line : update_lines()) {
      EXPECT_FALSE(line.find("downloaded and checked") != std::string::npos) << line;
    }
  }
}

// The end of the process at each step of a swap: it waits for the swap, so that whenever the
// process ends the executable's name holds a whole image, the old or the new one. What the
// executable's folder holds when the end's wait returns is what the process leaves.
TEST(UpdateEnd, WaitsForTheSwapAtEachStep) {
  struct row {
    const char* name;
    kv::platform::operation step;  // the end comes just before this call
    int nth;
    bool checks;
  };
  const row rows[] = {
      {"before the move aside", operation::rename_replace, 1, true},
      {"between the renames", operation::rename_open, 1, true},
      {"before the check in place", operation::same_file, 1, true},
      {"while a failed check is undone", operation::rename_open, 2, false},
      {"before the old name is given back", operation::rename_replace, 2, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kv::test::temp_dir folder("kv-update-end");
    ASSERT_TRUE(folder.created());
    const std::string executable = folder.path() + "/kavrona-launcher.exe";
    const std::string staged = folder.path() + "/.kavrona-update-123";
    kv::test::write_file(executable, kOldImage);
    kv::test::write_file(staged, "the new release");
    kv::update::swap_gate gate;
    kv::test::faulty_system os;
    std::optional<std::string> left;  // the executable when the end's wait returned
    std::atomic<bool> ended = false;
    std::optional<std::thread> end;
    os.interfere(r.step, r.nth, [&](const std::string&) {
      end.emplace([&] {
        gate.close(60s);
        left =
            fs::exists(executable) ? std::optional(kv::test::read_file(executable)) : std::nullopt;
        ended = true;
      });
      // The swap goes on once the end waits for it (or, were it not to wait, once it is over).
      while (!gate.waiting() && !ended) std::this_thread::yield();
    });
    std::thread swap([&] {
      held_file held(staged);
      ASSERT_TRUE(gate.enter());
      kv::platform::replace_moving_aside(
          held.file, staged, executable, [&] { return r.checks; }, os);
      gate.leave();
    });
    swap.join();
    ASSERT_TRUE(end.has_value());
    end->join();
    ASSERT_TRUE(left.has_value()) << "the executable's name named nothing";
    EXPECT_EQ(*left, r.checks ? "the new release" : kOldImage);
    // No swap starts after the end has begun.
    EXPECT_FALSE(gate.enter());
  }
}

// An end that has begun before the swap keeps the swap from starting; the download is removed and
// the stamp left, so the next start checks again.
TEST_F(UpdateCheck, NoSwapStartsOnceTheEndHasBegun) {
  kv::test::faulty_system os;
  // The mode is set just before the check: the end comes then.
  os.interfere(operation::copy_permissions, 1, [&](const std::string&) { gate_.close(0ms); });
  EXPECT_EQ(check("good", os), outcome::failed);
  EXPECT_EQ(os.calls(operation::exchange), 0);
  expect_nothing_changed();
  EXPECT_FALSE(fs::exists(stamp_));
  EXPECT_EQ(update_warnings().back(),
            "update check failed: update 0.29.0 not staged: the launcher is ending");
}

// A development build's swap held halfway goes on once the end begins, and the end waits for it.
TEST_F(UpdateCheck, HeldSwapEndsWithTheEnd) {
  kv::update::update_settings settings = settings_for("good");
  settings.hold_swap_until_end = true;
  std::optional<outcome> got;
  std::thread check_thread([&] {
    got = kv::update::check_for_update(settings, executable_, stamp_, now_,
                                       kv::platform::real_system(), gate_);
  });
  while (!gate_.waiting()) {
    // Until the swap is held: then the end begins.
    std::vector<std::string> lines = update_lines();
    if (std::find(lines.begin(), lines.end(), "update: the swap is held until the end begins") !=
        lines.end()) {
      EXPECT_TRUE(gate_.close(60s));
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(kv::test::read_file(executable_), release_bytes());
  check_thread.join();
  EXPECT_EQ(got, outcome::staged);
}

TEST_F(UpdateCheck, NoFeedOrNoUsableKeyMakesNoRequest) {
  int before = requests();
  kv::update::update_settings none = settings_for("good");
  none.feed.clear();
  EXPECT_EQ(
      kv::update::check_for_update(none, executable_, stamp_, std::chrono::system_clock::now(),
                                   kv::platform::real_system()),
      outcome::off);
  for (const char* key :
       {"", "c2hvcnQ=", "not base64 at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    kv::update::update_settings bad = settings_for("good");
    bad.public_key = key;
    EXPECT_EQ(
        kv::update::check_for_update(bad, executable_, stamp_, std::chrono::system_clock::now(),
                                     kv::platform::real_system()),
        outcome::off)
        << key;
  }
  EXPECT_EQ(requests(), before);
  expect_nothing_changed();
  EXPECT_FALSE(fs::exists(stamp_));
}

TEST_F(UpdateCheck, KeyOfAnotherSignerIsRefused) {
  kv::update::update_settings other = settings_for("good");
  other.public_key = "Xk72TNjVg7iu9av0UcsSyKq85qXdMXwrjyk32Q5kxqY=";
  EXPECT_EQ(
      kv::update::check_for_update(other, executable_, stamp_, std::chrono::system_clock::now(),
                                   kv::platform::real_system()),
      outcome::refused);
  expect_nothing_changed();
}

TEST(UpdateVersion, ComparesDottedNumbers) {
  struct row {
    const char* left;
    const char* right;
    std::optional<std::strong_ordering> order;
  };
  const row rows[] = {
      {"0.29.0", "0.28.0", std::strong_ordering::greater},
      {"0.10.0", "0.9.9", std::strong_ordering::greater},
      {"0.28", "0.28.0", std::strong_ordering::equal},
      {"0.28.0", "0.28.0.1", std::strong_ordering::less},
      {"1", "0.99.99", std::strong_ordering::greater},
      {"0.29.0-beta", "0.28.0", std::nullopt},
      {"v0.29.0", "0.28.0", std::nullopt},
      {"", "0.28.0", std::nullopt},
      {"0..29", "0.28.0", std::nullopt},
      {"1.2.3.4.5", "0.28.0", std::nullopt},
      {"9999999999", "0.28.0", std::nullopt},
      // One spelling per version: no leading zeros; at most 4 parts of at most 9 digits.
      {"01.2.3", "0.28.0", std::nullopt},
      {"0.029.0", "0.28.0", std::nullopt},
      {"0.28.00", "0.28.0", std::nullopt},
      {"0.28.0", "00.28.0", std::nullopt},
      {"0.0.0", "0", std::strong_ordering::equal},
      {"1.2.3.4", "1.2.3.4", std::strong_ordering::equal},
      {"999999999.0", "0.28.0", std::strong_ordering::greater},
      {"1000000000", "0.28.0", std::nullopt},
      {"0.28.0.", "0.28.0", std::nullopt},
      {" 0.29.0", "0.28.0", std::nullopt},
  };
  for (const row& r : rows) {
    EXPECT_EQ(kv::update::compare_versions(r.left, r.right), r.order) << r.left << " " << r.right;
  }
}

TEST(UpdateKey, DecodesOnlyThirtyTwoBytes) {
  EXPECT_EQ(kv::update::decode_public_key(test_public_key()).value_or("").size(), 32u);
  EXPECT_FALSE(kv::update::decode_public_key(test_public_key() + "AAAA"));
  EXPECT_FALSE(kv::update::decode_public_key(test_public_key().substr(4)));
  EXPECT_FALSE(kv::update::decode_public_key(""));
}

// Feeds signed here with a key of the test's own and read at a fixed clock: every rule of the
// feed's grammar and fields, each refusal with its reason.
class UpdateFeed : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
  }

  std::variant<kv::update::release, kv::update::refusal> read(
      const std::string& feed, const std::string& platform = "linux-x64") const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(feed.data()),
                         feed.size(), secret_key_);
    char text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, signature, sizeof signature,
                      sodium_base64_VARIANT_ORIGINAL);
    return kv::update::read_feed(
        feed, text,
        std::string_view(reinterpret_cast<const char*>(public_key_), sizeof public_key_), platform,
        kNow);
  }

  // 2027-01-02T00:00:00Z
  static constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1798848000)};
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
};

// A valid feed's fields, each replaceable: `fields` gives the text between the braces.
std::string feed_of(const std::string& fields) {
  return "{" + fields + "}";
}

std::string valid_fields(const std::string& expires = "2027-02-01T00:00:00Z",
                         const std::string& version = "0.29.0") {
  return R"("product": "kavrona-launcher", "platform": "linux-x64", "version": ")" + version +
         R"(", "url": "https://127.0.0.1:39444/release", "size": 1, "sha256": ")" +
         std::string(64, 'a') + R"(", "expires": ")" + expires + R"(")";
}

TEST_F(UpdateFeed, ReadsOnlyOneStrictObject) {
  const std::string valid = feed_of(valid_fields());
  struct row {
    const char* name;
    std::string feed;
    const char* reason;  // "" when the feed is read
    std::string platform = "linux-x64";
  };
  const row rows[] = {
      {"valid", valid, ""},
      {"white space around", " \t\r\n" + valid + "\n", ""},
      {"other fields ignored", feed_of(valid_fields() + R"(, "notes": {"a": [1, 2]})"), ""},
      {"on the other platform", feed_of(valid_fields()),
       "the feed is for linux-x64, not windows-x64", "windows-x64"},
      {"NUL after the object", valid + std::string(1, '\0') + "junk", "the feed holds a NUL byte"},
      {"NUL inside", valid.substr(0, 5) + std::string(1, '\0') + valid.substr(5),
       "the feed holds a NUL byte"},
      {"byte order mark", "\xEF\xBB\xBF" + valid, "the feed begins with a byte order mark"},
      {"bytes after", valid + "x", "the feed is not a JSON object"},
      {"second object", valid + valid, "the feed is not a JSON object"},
      {"not UTF-8", feed_of(valid_fields() + ", \"notes\": \"\xE9\""),
       "the feed is not a JSON object"},
      {"lone surrogate", feed_of(valid_fields() + R"(, "notes": "\ud800")"),
       "the feed is not a JSON object"},
      {"key twice", feed_of(valid_fields() + R"(, "version": "0.0.1")"),
       "the feed names a key twice"},
      {"key twice through an escape", feed_of(valid_fields() + R"(, "vers\u0069on": "0.0.1")"),
       "the feed names a key twice"},
      {"key twice in a nested object", feed_of(valid_fields() + R"(, "notes": {"a": 1, "a": 2})"),
       "the feed names a key twice"},
      {"the same key in two objects", feed_of(valid_fields() + R"(, "n": [{"a": 1}, {"a": 2}])"),
       ""},
      {"no product", feed_of(valid_fields().substr(valid_fields().find("\"platform\""))),
       "the feed lacks product, platform, version, url, size, sha256 or expires, or one has "
       "another type"},
      {"another product",
       feed_of(R"("product": "kavrona-game")" + valid_fields().substr(valid_fields().find(','))),
       "the feed is for another product"},
      {"product not a string",
       feed_of(R"("product": ["kavrona-launcher"])" +
               valid_fields().substr(valid_fields().find(','))),
       "the feed lacks product, platform, version, url, size, sha256 or expires, or one has "
       "another type"},
      {"unknown platform",
       feed_of(R"("platform": "linux-x64 ", )" +
               valid_fields().substr(valid_fields().find("\"version\"")) +
               R"(, "product": "kavrona-launcher")"),
       "the feed is for an unknown platform, not linux-x64"},
      {"version with a leading zero", feed_of(valid_fields("2027-02-01T00:00:00Z", "0.029.0")),
       "the feed's version is not 1 to 4 dot-separated numbers without leading zeros"},
      {"version of five parts", feed_of(valid_fields("2027-02-01T00:00:00Z", "0.29.0.0.1")),
       "the feed's version is not 1 to 4 dot-separated numbers without leading zeros"},
      {"version of ten digits", feed_of(valid_fields("2027-02-01T00:00:00Z", "1000000000")),
       "the feed's version is not 1 to 4 dot-separated numbers without leading zeros"},
      {"expiry 400 days ahead", feed_of(valid_fields("2028-02-06T00:00:00Z")), ""},
      {"expiry 400 days and a second ahead", feed_of(valid_fields("2028-02-06T00:00:01Z")),
       "the feed's expiry 2028-02-06T00:00:01Z lies more than 400 days ahead"},
      // Times past the clock's nanoseconds (year 2262) are compared in seconds, not wrapped.
      {"expiry in 4052", feed_of(valid_fields("4052-12-31T00:00:01Z")),
       "the feed's expiry 4052-12-31T00:00:01Z lies more than 400 days ahead"},
      {"expiry in 9999", feed_of(valid_fields("9999-12-31T23:59:59Z")),
       "the feed's expiry 9999-12-31T23:59:59Z lies more than 400 days ahead"},
      {"expired a second ago", feed_of(valid_fields("2027-01-01T23:59:59Z")),
       "the feed expired at 2027-01-01T23:59:59Z"},
      {"expires now", feed_of(valid_fields("2027-01-02T00:00:00Z")),
       "the feed expired at 2027-01-02T00:00:00Z"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = read(r.feed, r.platform);
    const auto* named = std::get_if<kv::update::release>(&got);
    const auto* refused = std::get_if<kv::update::refusal>(&got);
    if (r.reason[0] == '\0') {
      EXPECT_TRUE(named && named->version == "0.29.0") << (refused ? refused->reason : "");
    } else {
      EXPECT_EQ(refused ? refused->reason : "read as a release", r.reason);
    }
  }
}

// A feed signed for one platform is read by that platform's build alone.
TEST_F(UpdateFeed, NamesItsPlatform) {
  for (std::string_view platform : kv::update::kPlatforms) {
    SCOPED_TRACE(std::string(platform));
    std::string fields = valid_fields();
    fields.replace(fields.find("linux-x64"), 9, platform);
    for (std::string_view reader : kv::update::kPlatforms) {
      EXPECT_EQ(
          std::holds_alternative<kv::update::release>(read(feed_of(fields), std::string(reader))),
          reader == platform);
    }
  }
}
}  // namespace
