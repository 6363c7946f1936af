// The system's requests to end (SIGTERM, SIGINT, SIGHUP) sent to the real launcher: with its
// window open under a virtual display, and while its handshake waits for a launch service that
// never reports. Each run must end as a close of the window does: the session directory removed,
// the launch service left running, "exit 0" the log's last line, status 0, within 2 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct end_signal {
  int number;
  const char* name;
};
constexpr end_signal kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The pids of the processes whose program lies under `directory`.
std::vector<int> processes_running_from(const fs::path& directory) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    fs::path program = fs::read_symlink(entry.path() / "exe", error);
    if (!error && program.string().rfind(directory.string(), 0) == 0)
      found.push_back(std::stoi(name));
  }
  return found;
}

class LauncherEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
  }

  void TearDown() override { end_services(); }

  void end_services() {
    for (int pid : processes_running_from(root_)) ::kill(pid, SIGKILL);
  }

  fs::path cache() const { return root_ / ("cache-" + std::to_string(runs_)); }
  fs::path release() const { return cache() / "KavronaRP" / "Releases" / kv::kVersion; }

  std::unique_ptr<kv::test::child> start(std::vector<std::string> settings) {
    ++runs_;
    fs::create_directories(cache());
    EXPECT_TRUE(kv::test::wait_until_port_free(39765, 90s)) << "127.0.0.1:39765 stays taken";
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "-u",
                                  "QT_QPA_PLATFORM",
                                  "XDG_CACHE_HOME=" + cache().string()};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(KV_LAUNCHER);
    return std::make_unique<kv::test::child>(argv);
  }

  // Waits until the run's standard error holds a log line matching `pattern`.
  static bool logged_by(const kv::test::child& run, const std::string& pattern,
                        std::chrono::seconds timeout) {
    for (auto deadline = clock_type::now() + timeout; clock_type::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      if (kv::test::missing_in_order(kv::test::logged_in(run.error_output()), {pattern}).empty())
        return true;
    }
    return false;
  }

  std::vector<std::string> sessions() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(release())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("session-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  // Sends `signal` and checks the end: status 0 within 2 s, the request and the teardown logged
  // (`noticed` is the line that says where), "exit 0" last, no alert, no session directory, and
  // the launch service still running. Prints the measured end for the notes.
  void expect_orderly_end(kv::test::child& run, const end_signal& signal,
                          const std::string& noticed, const char* what) {
    ASSERT_EQ(sessions().size(), 1u) << "the session directory exists before the end";
    auto sent = clock_type::now();
    ASSERT_EQ(::kill(run.pid(), signal.number), 0);
    std::optional<int> status = run.wait(2s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent);
    if (!status) status = run.wait(30s);
    EXPECT_TRUE(took <= 2s) << "ended after " << took.count() << " ms";
    EXPECT_EQ(status, 0) << run.error_output();

    std::vector<std::string> logged =
        kv::test::logged_in(kv::test::read_file((cache() / "KavronaRP" / "launcher.log").string()));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "exit 0");
    EXPECT_EQ(kv::test::missing_in_order(
                  logged, {"end requested by " + std::string(signal.name) + ", " + noticed}),
              "");
    for (const std::string& line : logged) EXPECT_EQ(line.rfind("alert: ", 0), std::string::npos);
    EXPECT_EQ(sessions(), std::vector<std::string>{}) << "the session directory is removed";
    EXPECT_EQ(processes_running_from(release()).size(), 1u) << "the launch service is left running";
    std::cout << what << ", " << signal.name << ": status " << (status ? *status : -1)
              << ", last line \"" << logged.back() << "\", after " << took.count() << " ms\n";
  }

  kv::test::temp_dir directory_{"kv-end"};
  fs::path root_;
  int runs_ = 0;
};

TEST_F(LauncherEnd, WithTheWindowOpenEachSignalClosesItAndTearsDown) {
  kv::test::virtual_display display(1366, 768);
  ASSERT_TRUE(display.running()) << "Xvfb did not start";
  for (const end_signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    auto run = start({"DISPLAY=" + display.name()});
    ASSERT_TRUE(display.find_window("^Каврона RP$", 120s)) << run->error_output();
    ASSERT_TRUE(logged_by(*run, "window created, .*", 30s)) << run->error_output();
    expect_orderly_end(*run, signal, "the window is closed", "window open");
    std::vector<std::string> logged = kv::test::logged_in(run->error_output());
    EXPECT_EQ(kv::test::missing_in_order(
                  logged, {"window created, .*", "end requested by .*", "window closed", "exit 0"}),
              "");
    EXPECT_FALSE(display.find_window("^Каврона RP$", 0s)) << "the window is gone";
    end_services();
  }
}

// Before the window exists: a launch service that never writes its channel file keeps the
// handshake waiting (no display is needed for that), and the signal ends it at its next pass.
TEST_F(LauncherEnd, DuringTheHandshakeEachSignalEndsTheWaitAndTearsDown) {
  for (const end_signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    auto run = start({"DISPLAY=", "KV_STANDIN_SERVICE=no-channel"});
    ASSERT_TRUE(logged_by(*run, "launch service started, process [0-9]+", 60s))
        << run->error_output();
    expect_orderly_end(*run, signal, "in the handshake after [0-9]+ ms", "handshake wait");
    end_services();
  }
}

}  // namespace
