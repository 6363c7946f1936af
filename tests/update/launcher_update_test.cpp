// The real launcher, copied into a folder of its own and run under a virtual display against the
// stand-in release feed: a newer release is staged once the window is shown, with the launcher's
// mode, and is what the next start runs, and what earlier runs left is gone; a refused feed leaves
// the launcher's bytes alone; with no feed configured the feed gets no request at all.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the stand-in's newer release holds: a program that says it ran.
constexpr char kNewRelease[] = "#!/bin/sh\necho \"new release ran\" > \"$KV_TEST_MARKER\"\n";

class LauncherUpdate : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    fs::create_directories(root_ / "bin");
    launcher_ = root_ / "bin" / "kavrona-launcher";
    fs::copy_file(KV_LAUNCHER, launcher_);
    original_ = kv::test::read_file(launcher_.string());
    kv::test::write_file((root_ / "release").string(), kNewRelease);
    const std::string ca = KV_TEST_CA_DIR;
    feed_.emplace("release-feed/release_feed.py",
                  std::vector<std::string>{
                      "--release", (root_ / "release").string(), "--cert", ca + "/server.pem",
                      "--key", ca + "/server-key.pem", "--signing-key",
                      std::string(KV_BINARY_DIR) + "/update-test-key/key.pem", "--version-file",
                      std::string(KV_BINARY_DIR) + "/version.json"});
  }

  void TearDown() override {
    // The launch service ends by itself some time after its page is gone; it is not left to
    // outlive the test.
    for (int pid : kv::test::processes_running_from(root_.string())) ::kill(pid, SIGTERM);
  }

  std::string feed_url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(feed_->ports.at(0)) + "/" + name + "/feed.json";
  }

  std::string log() const {
    return kv::test::read_file((root_ / "cache" / "KavronaRP" / "launcher.log").string());
  }

  // Runs the launcher until its log has a text matching `until` (or 90 s), then closes its window.
  void run_until(const std::vector<std::string>& environment, const std::string& until) {
    ASSERT_TRUE(kv::test::wait_until_port_free(39765, 90s));
    kv::test::virtual_display display(1366, 768);
    ASSERT_TRUE(display.running()) << "Xvfb did not start";
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "-u",
                                  "QT_QPA_PLATFORM",
                                  "-u",
                                  "KV_DEV_UPDATE_FEED",
                                  "DISPLAY=" + display.name(),
                                  "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                  "XDG_DATA_HOME=" + (root_ / "data").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(launcher_.string());
    kv::test::child launcher(argv);
    auto seen = [&] {
      for (const std::string& text : kv::test::logged_in(log())) {
        if (RE2::FullMatch(text, until)) return true;
      }
      return false;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 90s;
         !seen() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen()) << until << "\n" << log() << launcher.error_output();
    std::optional<std::string> window = display.find_window("^Каврона RP$", 60s);
    ASSERT_TRUE(window.has_value()) << launcher.error_output();
    ASSERT_TRUE(display.run({"xdotool", "windowclose", *window}).has_value());
    EXPECT_EQ(launcher.wait(60s), 0) << launcher.error_output();
  }

  int requests() {
    int count = -1;
    RE2::FullMatch(feed_->command("count"), "count ([0-9]+)", &count);
    return count;
  }

  kv::test::temp_dir directory_{"kv-update-run"};
  fs::path root_;
  fs::path launcher_;
  std::string original_;
  std::optional<kv::test::stand_in> feed_;
};

TEST_F(LauncherUpdate, NewerReleaseIsStagedAfterTheWindowAndRunsAtTheNextStart) {
  // What two runs cut short in their downloads left.
  for (const char* name : {".kavrona-update-123", ".kavrona-update-4567"}) {
    kv::test::write_file((root_ / "bin" / name).string(), "part of a download");
  }
  fs::perms mode = fs::status(launcher_).permissions();
  run_until({"KV_DEV_UPDATE_FEED=" + feed_url("good")},
            "update 0[.]29[.]0 staged; used at the next start");
  EXPECT_EQ(kv::test::read_file(launcher_.string()), kNewRelease);
  EXPECT_EQ(fs::status(launcher_).permissions(), mode);
  EXPECT_EQ(fs::directory_iterator(root_ / "bin")->path().filename(), "kavrona-launcher");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
  // The check starts only once the window is there.
  EXPECT_EQ(kv::test::missing_in_order(
                kv::test::logged_in(log()),
                {"update: unfinished downloads removed: 2", "window created, [0-9]+ x [0-9]+",
                 "update check started: feed at .*",
                 "update 0[.]29[.]0 staged; used at the next start", "window closed", "exit 0"}),
            "")
      << log();
  EXPECT_TRUE(fs::exists(root_ / "cache" / "KavronaRP" / "update-check"));
  // The timing, for people to read: the window's line, and the check's after it.
  for (const std::string& line : kv::test::lines_of(log())) {
    if (RE2::PartialMatch(line, "(window created|handshake|update )"))
      std::printf("%s\n", line.c_str());
  }

  std::string marker = (root_ / "marker").string();
  kv::test::child next({"env", "KV_TEST_MARKER=" + marker, launcher_.string()});
  EXPECT_EQ(next.wait(20s), 0);
  EXPECT_EQ(kv::test::read_file(marker), "new release ran\n");
}

// The development build holds the swap halfway until the end begins: closing the window then ends
// the run only once the new release has the launcher's name.
TEST_F(LauncherUpdate, ClosingTheWindowDuringASwapWaitsForIt) {
  run_until({"KV_DEV_UPDATE_FEED=" + feed_url("good"), "KV_DEV_UPDATE_HOLD_SWAP=1"},
            "update: the swap is held until the end begins");
  EXPECT_EQ(kv::test::read_file(launcher_.string()), kNewRelease);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
  EXPECT_EQ(kv::test::missing_in_order(
                kv::test::logged_in(log()),
                {"update: the swap is held until the end begins", "window closed", "exit 0"}),
            "")
      << log();
}

TEST_F(LauncherUpdate, RefusedFeedLeavesTheLauncherAlone) {
  run_until({"KV_DEV_UPDATE_FEED=" + feed_url("bad-signature")},
            "update refused: the signature does not match the feed");
  EXPECT_EQ(kv::test::read_file(launcher_.string()), original_);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
  // The feed was read: the next check is a day later, not at the next start.
  EXPECT_TRUE(fs::exists(root_ / "cache" / "KavronaRP" / "update-check"));
}

TEST_F(LauncherUpdate, NoFeedConfiguredMakesNoRequest) {
  // The stand-in is up and would answer; the build names no feed and the environment none.
  run_until({}, "window created, [0-9]+ x [0-9]+");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(requests(), 0);
  for (const std::string& text : kv::test::logged_in(log())) {
    EXPECT_FALSE(text.starts_with("update")) << text;
  }
  EXPECT_EQ(kv::test::read_file(launcher_.string()), original_);
}

}  // namespace
