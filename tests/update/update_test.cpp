// The update check against the stand-in release feed over real TLS: every case of the feed's
// rules and of the download, the daily stamp, and each file operation in the executable's folder
// failing through the update's file seam. Whatever is refused or fails leaves the folder as it
// was and writes one log line.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/sha256.h"
#include "support/child.h"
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
    settings.fetch.ca_file = std::string(KV_TEST_CA_DIR) + "/ca.pem";
    settings.fetch.exchange_timeout = 3s;
    settings.fetch.stall_timeout = 1s;
    return settings;
  }

  outcome check(const std::string& name,
                const kv::update::update_files& files = kv::update::platform_update_files()) {
    return kv::update::check_for_update(settings_for(name), executable_, stamp_, files,
                                        std::chrono::system_clock::now());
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
  std::vector<std::string> warnings;
  for (const std::string& line : update_lines()) {
    if (line.starts_with("update refused") || line.starts_with("update check failed")) {
      warnings.push_back(line);
    }
  }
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
                     "update refused: the release size 67108865 is not within 64 MiB"},
        refused_case{"feed-too-large", outcome::refused, "update refused: the feed is over 64 KiB"},
        refused_case{"feed-stalls", outcome::failed, "update check failed: the feed: .*[Tt]ime.*"},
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

// The operation of the folder's file seam that fails.
enum class failing { create, write, close, read, replace };

kv::update::update_files failing_at(failing which) {
  kv::update::update_files files = kv::update::platform_update_files();
  switch (which) {
    case failing::create:
      files.create_unique_file = [](const std::string&, std::string_view, kv::platform::file_use) {
        return std::optional<kv::platform::created_file>();
      };
      break;
    case failing::write:
      files.write_all = [](kv::platform::native_file, std::string_view) { return false; };
      break;
    case failing::close:
      files.close_file = [real = files.close_file](kv::platform::native_file file) {
        real(file);
        return false;
      };
      break;
    case failing::read:
      files.read_file = [](const std::string&) { return std::optional<std::string>(); };
      break;
    case failing::replace:
      files.replace_executable = [](const std::string&, const std::string&) { return false; };
      break;
  }
  return files;
}

void PrintTo(failing which, std::ostream* out) {
  *out << static_cast<int>(which);
}

std::string failing_name(const testing::TestParamInfo<failing>& info) {
  const char* names[] = {"Create", "Write", "Close", "Read", "Replace"};
  return names[static_cast<int>(info.param)];
}

class UpdateFolderFault : public UpdateCheck, public testing::WithParamInterface<failing> {};

TEST_P(UpdateFolderFault, LeavesTheLauncherAsItWasAndLogsIt) {
  EXPECT_EQ(check("good", failing_at(GetParam())), outcome::failed);
  expect_nothing_changed();
  EXPECT_TRUE(RE2::FullMatch(update_lines().back(),
                             "update check failed: (update 0[.]29[.]0 not staged: .*|the "
                             "download of 0[.]29[.]0 after [0-9]+ bytes: cannot be written)"))
      << update_lines().back();
}

INSTANTIATE_TEST_SUITE_P(Seam, UpdateFolderFault,
                         testing::Values(failing::create, failing::write, failing::close,
                                         failing::read, failing::replace),
                         failing_name);

TEST_F(UpdateCheck, ReadOnlyFolderIsLoggedAsSuch) {
  EXPECT_EQ(check("good", failing_at(failing::create)), outcome::failed);
  EXPECT_EQ(update_lines().back(),
            "update check failed: update 0.29.0 not staged: the launcher's folder cannot be "
            "written");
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
    outcome got = kv::update::check_for_update(settings_for("equal"), executable_, stamp_,
                                               kv::update::platform_update_files(), now);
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
      kv::update::check_for_update(none, executable_, stamp_, kv::update::platform_update_files(),
                                   std::chrono::system_clock::now()),
      outcome::off);
  for (const char* key :
       {"", "c2hvcnQ=", "not base64 at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    kv::update::update_settings bad = settings_for("good");
    bad.public_key = key;
    EXPECT_EQ(
        kv::update::check_for_update(bad, executable_, stamp_, kv::update::platform_update_files(),
                                     std::chrono::system_clock::now()),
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
      kv::update::check_for_update(other, executable_, stamp_, kv::update::platform_update_files(),
                                   std::chrono::system_clock::now()),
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

}  // namespace
