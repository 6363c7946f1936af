// The update check against the stand-in release feed over real TLS: every case of the feed's
// rules and of the download, the daily stamp, and each file operation in the executable's folder
// failing through the platform's fault seam. Whatever is refused or fails leaves the folder as it
// was and writes one log line.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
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
    return kv::update::check_for_update(settings_for(name), executable_, stamp_,
                                        std::chrono::system_clock::now(), os);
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

  // The folder holds the old executable alone, and no stamp was written.
  void expect_nothing_changed() const {
    EXPECT_EQ(kv::test::read_file(executable_), kOldImage);
    EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"kavrona-launcher"});
    EXPECT_FALSE(fs::exists(stamp_));
  }

  static kv::test::temp_dir* release_;
  static kv::test::stand_in* feed_;
  kv::test::temp_dir folder_{"kv-update-folder"};
  kv::test::temp_dir logs_{"kv-update-log"};
  std::string executable_;
  std::string stamp_;
};

kv::test::temp_dir* UpdateCheck::release_ = nullptr;
kv::test::stand_in* UpdateCheck::feed_ = nullptr;

TEST_F(UpdateCheck, NewerReleaseIsStagedInTheExecutablesPlace) {
  EXPECT_EQ(check("good"), outcome::staged);
  EXPECT_EQ(kv::test::read_file(executable_), release_bytes());
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"kavrona-launcher"});
  // Executable for its owner, as the launcher was.
  EXPECT_NE(fs::status(executable_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::exists(stamp_));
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
  std::vector<std::string> warnings = update_warnings();
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(update_lines());
  EXPECT_TRUE(RE2::FullMatch(warnings[0], row.line)) << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Feed, UpdateRefusal,
    testing::Values(
        refused_case{"bad-signature", outcome::refused,
                     "update refused: the signature does not match the feed"},
        refused_case{"no-signature", outcome::refused, "update refused: no signature: .*404.*"},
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
                     "update check failed: the feed: Unsupported protocol.*"},
        refused_case{"release-redirects-to-http", outcome::failed,
                     "update check failed: the download of 0[.]29[.]0 after 0 bytes: Unsupported "
                     "protocol.*"},
        refused_case{"feed-too-large", outcome::refused, "update refused: the feed is over 64 KiB"},
        refused_case{"feed-stalls", outcome::failed, "update check failed: the feed: .*[Tt]ime.*"},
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

INSTANTIATE_TEST_SUITE_P(
    Seam, UpdateFolderFault,
    testing::Values(folder_fault{"Create", operation::create_file, 1,
                                 std::errc::read_only_file_system, kFolderNotWritable},
                    folder_fault{"Permissions", operation::set_permissions, 1,
                                 std::errc::operation_not_permitted, kFolderNotWritable},
                    folder_fault{"Write", operation::write, 1, std::errc::no_space_on_device,
                                 kDownloadNotWritten},
                    folder_fault{"LaterWrite", operation::write, 5, std::errc::no_space_on_device,
                                 kDownloadNotWritten},
                    folder_fault{"Close", operation::close_file, 1, std::errc::io_error,
                                 kFileNotWritten},
                    folder_fault{"OpenToReadBack", operation::open_for_reading, 2,
                                 std::errc::io_error, kNotReadBack},
                    folder_fault{"ReadBack", operation::read, 1, std::errc::io_error, kNotReadBack},
                    folder_fault{"Replace", operation::rename_replace, 1,
                                 std::errc::permission_denied, kNotReplaced}),
    fault_name);

// Program Files, say: the first file created in the executable's folder is refused.
TEST_F(UpdateCheck, ReadOnlyFolderIsLoggedAsSuch) {
  kv::test::faulty_system os;
  os.fail(operation::create_file, 1, std::errc::read_only_file_system);
  EXPECT_EQ(check("good", os), outcome::failed);
  EXPECT_EQ(os.paths(operation::create_file).size(), 1u);
  EXPECT_EQ(kv::platform::parent_directory(os.paths(operation::create_file).at(0)), folder_.path());
  expect_nothing_changed();
  EXPECT_EQ(update_lines().back(),
            "update check failed: update 0.29.0 not staged: the launcher's folder cannot be "
            "written");
}

// The Windows replacement of the running image, two renames, on any system: each failing rename
// leaves the executable as it was, the second by undoing the first.
TEST(UpdateMovingAside, EachFailingRenameLeavesTheExecutable) {
  struct row {
    const char* name;
    int failing;    // which rename fails; 0: none
    bool leftover;  // a .old of an earlier run is there
    bool replaced;
    std::vector<const char*> renamed_to;  // every rename's target, in order
  };
  const row rows[] = {
      {"none fails", 0, false, true, {"kavrona-launcher.exe.old", "kavrona-launcher.exe"}},
      {"a leftover is replaced",
       0,
       true,
       true,
       {"kavrona-launcher.exe.old", "kavrona-launcher.exe"}},
      {"the move aside fails", 1, false, false, {"kavrona-launcher.exe.old"}},
      {"the new name fails and is undone",
       2,
       false,
       false,
       {"kavrona-launcher.exe.old", "kavrona-launcher.exe", "kavrona-launcher.exe"}},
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
    if (r.failing != 0) os.fail(operation::rename_replace, r.failing, std::errc::permission_denied);

    EXPECT_EQ(kv::platform::replace_moving_aside(staged, executable, os), r.replaced);
    std::vector<std::string> targets;
    for (const std::string& path : os.paths(operation::rename_replace)) {
      targets.push_back(fs::path(path).filename().string());
    }
    EXPECT_EQ(targets, std::vector<std::string>(r.renamed_to.begin(), r.renamed_to.end()));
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

// The image a staged update moved aside is removed at the next start; one that cannot be is
// logged and left.
TEST_F(UpdateCheck, PreviousImageIsRemovedOrLogged) {
  const std::string aside = kv::platform::previous_image_path(executable_);
  struct row {
    const char* name;
    bool failing;
    const char* line;
  };
  const row rows[] = {
      {"removed", false, "update: the previous launcher image removed"},
      {"held", true, "update: the previous launcher image cannot be removed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kv::test::write_file(aside, kOldImage);
    kv::test::faulty_system os;
    if (r.failing) os.fail(operation::remove_file, 1, std::errc::permission_denied);
    kv::update::remove_previous_image(executable_, os);
    EXPECT_EQ(fs::exists(aside), r.failing);
    EXPECT_EQ(update_lines().back(), r.line);
    fs::remove(aside);
  }
  // Nothing to remove: nothing is logged.
  std::size_t lines = update_lines().size();
  kv::update::remove_previous_image(executable_);
  EXPECT_EQ(update_lines().size(), lines);
}

TEST_F(UpdateCheck, StampHoldsTheNextCheckOffForADay) {
  auto now = std::chrono::system_clock::now();
  auto seconds = [](std::chrono::system_clock::time_point time) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  };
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
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(stamp_);
    if (r.stamp) kv::test::write_file(stamp_, *r.stamp);
    int before = requests();
    outcome got = kv::update::check_for_update(settings_for("equal"), executable_, stamp_, now);
    EXPECT_EQ(got, r.checked ? outcome::current : outcome::not_due);
    EXPECT_EQ(requests() - before, r.checked ? 2 : 0);
    // A check that came through moves the stamp to its time.
    if (r.checked) {
      EXPECT_EQ(kv::test::read_file(stamp_), seconds(now));
    }
  }
}

TEST_F(UpdateCheck, FailedCheckLeavesTheStampAndTriesAgain) {
  kv::test::write_file(stamp_, "12345");
  EXPECT_EQ(check("bad-signature"), outcome::refused);
  EXPECT_EQ(kv::test::read_file(stamp_), "12345");
  EXPECT_EQ(check("download-missing"), outcome::failed);
  EXPECT_EQ(kv::test::read_file(stamp_), "12345");
}

TEST_F(UpdateCheck, NoFeedOrNoUsableKeyMakesNoRequest) {
  int before = requests();
  kv::update::update_settings none = settings_for("good");
  none.feed.clear();
  EXPECT_EQ(
      kv::update::check_for_update(none, executable_, stamp_, std::chrono::system_clock::now()),
      outcome::off);
  for (const char* key :
       {"", "c2hvcnQ=", "not base64 at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    kv::update::update_settings bad = settings_for("good");
    bad.public_key = key;
    EXPECT_EQ(
        kv::update::check_for_update(bad, executable_, stamp_, std::chrono::system_clock::now()),
        outcome::off)
        << key;
  }
  EXPECT_EQ(requests(), before);
  expect_nothing_changed();
}

TEST_F(UpdateCheck, KeyOfAnotherSignerIsRefused) {
  kv::update::update_settings other = settings_for("good");
  other.public_key = "Xk72TNjVg7iu9av0UcsSyKq85qXdMXwrjyk32Q5kxqY=";
  EXPECT_EQ(
      kv::update::check_for_update(other, executable_, stamp_, std::chrono::system_clock::now()),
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
