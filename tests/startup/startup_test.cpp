// The launcher binary end to end: the guard, the cache and release directories, the install
// check and the install. Runs have no display, so alerts go to standard error only, and a run
// that gets as far as the window ends with the window alert.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "payloads.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/processes.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "version.h"
#include "window/directory_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::child;
using kv::test::lines_of;
using kv::test::logged_in;
using kv::test::missing_in_order;

constexpr char kPortTaken[] = "Закройте другой экземпляр лаунчера. Порт 39765 занят.\n";
constexpr char kInstallFailed[] = "Не удалось подготовить игру\n";
constexpr char kWindowFailed[] = "Не удалось создать окно WebView2.\n";
constexpr std::uint16_t kPort = 39765;

struct entry_state {
  ino_t inode;
  std::int64_t modified_ns;
  off_t size;
  mode_t mode;
  bool operator==(const entry_state&) const = default;
};

// Every entry below `root` with what a write, a replacement or a mode change would alter.
std::map<std::string, entry_state> snapshot(const std::string& root) {
  std::map<std::string, entry_state> entries;
  if (!fs::exists(root)) return entries;
  std::vector<std::string> paths{root};
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      paths.push_back(entry.path().string());
    }
  }
  for (const std::string& path : paths) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    entries[path] = {status.st_ino,
                     status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
                     status.st_size, status.st_mode};
  }
  return entries;
}

unsigned mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

void set_old_times(const std::string& path) {
  timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Binds (and when `listening`, listens on) the launcher's port with a plain socket. The port may
// be held for a while by other test programs on this machine, so this waits for it.
std::optional<int> hold_port(bool listening) {
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (kv::test::bind_loopback(holder, kPort) && (!listening || ::listen(holder, 4) == 0)) {
      return holder;
    }
    ::close(holder);
  }
  return std::nullopt;
}

bool wait_for_free_port() {
  auto probe = hold_port(true);
  if (probe) ::close(*probe);
  return probe.has_value();
}

bool can_show_alert_boxes() {
  return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/zenity", X_OK) == 0;
}

// The children of `parent` once it has any, polled for until `deadline`; none after it.
std::vector<int> first_children_of(int parent, std::chrono::steady_clock::time_point deadline) {
  std::vector<int> children = kv::test::children_of(parent);
  for (; children.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    children = kv::test::children_of(parent);
  }
  return children;
}

// What standard error holds besides the log's lines: the alerts, each with its line feed.
std::string alerts_in(const std::string& errors) {
  std::string alerts;
  for (const std::string& line : lines_of(errors)) {
    if (!kv::test::logged_text(line)) alerts += line + "\n";
  }
  return alerts;
}

// A client connection to the launcher's port that sends `bytes` and never reads. It is reset when
// destroyed (SO_LINGER of 0 s), so the connections that the launcher leaves open at its end
// linger in no TIME_WAIT or FIN_WAIT state on the port that the next run binds.
class abortive_connection {
 public:
  explicit abortive_connection(const std::string& bytes) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    linger reset{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sent_ = kv::test::connect_loopback(socket_, kPort) &&
            ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size());
  }
  abortive_connection(abortive_connection&& other) noexcept
      : socket_(std::exchange(other.socket_, -1)), sent_(other.sent_) {}
  abortive_connection(const abortive_connection&) = delete;
  ~abortive_connection() {
    if (socket_ >= 0) ::close(socket_);
  }
  bool sent() const { return sent_; }

 private:
  int socket_ = -1;
  bool sent_ = false;
};

struct run_result {
  std::optional<int> status;
  std::string errors;               // the alerts written to standard error
  std::vector<std::string> logged;  // the log lines written to standard error
};

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    cache_ = root_ + "/cache";
    releases_ = cache_ + "/KavronaRP/Releases";
    release_ = releases_ + "/" + kv::kVersion;
    service_ = release_ + "/Kavrona RP Windows.exe";
    fs::create_directory(cache_);
    ASSERT_TRUE(wait_for_free_port()) << "port " << kPort << " stayed taken";
  }
  void TearDown() override { end_started_services(); }

  // The launch service outlives the launcher by design; what the runs here started from this
  // test's directory is ended by its process id.
  void end_started_services() {
    for (int pid : kv::test::processes_running_from(root_)) ::kill(pid, SIGKILL);
  }

  // A private display for alert boxes, and the install made to fail, so that each run stops at
  // its install alert (a zenity box, a child of the run) until the box is gone.
  std::unique_ptr<kv::test::virtual_display> hold_runs_at_install_alert() {
    auto display = std::make_unique<kv::test::virtual_display>(800, 600);
    fs::create_directories(service_ + "/old");
    return display;
  }

  static std::vector<std::string> command(std::vector<std::string> settings,
                                          std::vector<std::string> faults = {}) {
    std::vector<std::string> argv{
        "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(faults.empty() ? KV_LAUNCHER : KV_FAULTY_LAUNCHER);
    argv.insert(argv.end(), faults.begin(), faults.end());
    return argv;
  }

  // One run to its end. `settings` are env(1) arguments placed before the launcher; `faults`,
  // when there are any, are given to the launcher with planned faults.
  run_result run_once(std::vector<std::string> settings, std::vector<std::string> faults = {}) {
    child process(command(std::move(settings), std::move(faults)));
    run_result result{process.wait(120s), {}, {}};
    result.errors = alerts_in(process.error_output());
    result.logged = logged_in(process.error_output());
    end_started_services();
    return result;
  }

  // A run that must get the port: a refusal because another test program held it meanwhile
  // changes nothing, so it is tried again.
  run_result run(std::vector<std::string> settings = {}, std::vector<std::string> faults = {}) {
    if (settings.empty()) settings = {"XDG_CACHE_HOME=" + cache_};
    for (int attempt = 0;; ++attempt) {
      run_result result = run_once(settings, faults);
      if (result.errors != kPortTaken || attempt == 5 || !wait_for_free_port()) return result;
    }
  }

  void expect_service_is_the_image() {
    std::string installed = kv::test::read_file(service_);
    EXPECT_EQ(installed.size(), kv::embedded::launch_service_image.size());
    EXPECT_EQ(kv::platform::sha256_hex(installed), kv::embedded::launch_service_image_sha256);
    EXPECT_EQ(mode_of(service_), 0700u) << "the launch service is a program";
  }

  std::vector<std::string> names_with_prefix(const std::string& prefix) const {
    return kv::test::names_with_prefix(release_, prefix);
  }

  kv::test::temp_dir directory_{"kv-launcher"};
  std::string root_, cache_, releases_, release_, service_;
};

TEST_F(Launcher, FirstStartInstallsTheServiceAndGoesOnToTheWindow) {
  run_result result = run();
  EXPECT_EQ(result.status, 0);
  for (const std::string& directory : {cache_ + "/KavronaRP", releases_, release_}) {
    EXPECT_EQ(mode_of(directory), 0700u) << directory;
  }
  expect_service_is_the_image();
  EXPECT_TRUE(names_with_prefix("tmp").empty());
  EXPECT_TRUE(names_with_prefix("session-").empty()) << "the session directory is removed";
  // Without a display the window cannot be made: the service started, the handshake passed and
  // the shell refused, which is the last alert a run without a window can reach.
  EXPECT_EQ(result.errors, kWindowFailed);
  EXPECT_EQ(kv::test::read_file(release_ + "/WebView2-LICENSE.txt"), kv::embedded::loader_license);
}

std::string log_of(const std::string& folder) {
  return kv::test::read_file(folder + "/launcher.log");
}

TEST_F(Launcher, TheLogHoldsTheStartUpLinesInOrderAndStandardErrorTheSame) {
  run_result first = run();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.errors, kWindowFailed);
  std::string folder = cache_ + "/KavronaRP";
  EXPECT_EQ(mode_of(folder + "/launcher.log"), 0600u);
  std::vector<std::string> logged = logged_in(log_of(folder));
  EXPECT_EQ(logged, first.logged) << "the file and standard error hold the same lines";
  EXPECT_EQ(
      missing_in_order(logged, kv::test::joined(kv::test::fresh_start_up_lines(),
                                                {
                                                    "the window cannot be created",
                                                    "alert: Не удалось создать окно WebView2[.]",
                                                    "exit 0",
                                                })),
      "");
  EXPECT_EQ(logged.back(), "exit 0");

  run_result second = run();
  EXPECT_EQ(second.status, 0);
  std::vector<std::string> both = logged_in(log_of(folder));
  ASSERT_EQ(both.size(), logged.size() + second.logged.size()) << "the second run appends";
  EXPECT_EQ(missing_in_order(second.logged,
                             {
                                 kv::test::starting_line(),
                                 "launch service kept in [0-9]+ ms",
                                 "loader library kept",
                                 "loader licence kept",
                                 "exit 0",
                             }),
            "");
}

TEST_F(Launcher, ALogThatCannotBeOpenedChangesNothingElse) {
  run_result normal = run();
  std::string folder = cache_ + "/KavronaRP";
  // The log file's name taken by a folder: the log has nowhere to go.
  fs::remove_all(cache_);
  fs::create_directories(folder + "/launcher.log");
  run_result without = run();
  EXPECT_EQ(without.status, normal.status);
  EXPECT_EQ(without.errors, normal.errors);
  EXPECT_EQ(without.errors, kWindowFailed);
  expect_service_is_the_image();
  EXPECT_TRUE(fs::is_directory(folder + "/launcher.log"));
  EXPECT_TRUE(fs::is_empty(folder + "/launcher.log"));
  EXPECT_FALSE(fs::exists(folder + "/launcher.1.log"));
  EXPECT_EQ(missing_in_order(without.logged, {"the log file cannot be opened", "exit 0"}), "");
}

TEST_F(Launcher, AFullLogIsRotatedOnce) {
  std::string folder = cache_ + "/KavronaRP";
  fs::create_directories(folder);
  // Exactly at the bound: the next line does not fit.
  std::string line(99, 'x');
  line += '\n';
  std::string full;
  while (full.size() < 1024 * 1024) full += line;
  full.resize(1024 * 1024);
  kv::test::write_file(folder + "/launcher.log", full);
  kv::test::write_file(folder + "/launcher.1.log", "the oldest lines\n");
  run_result result = run();
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> logs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path().filename().string());
  }
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"launcher.1.log", "launcher.log"}));
  std::string rotated = kv::test::read_file(folder + "/launcher.1.log");
  EXPECT_TRUE(rotated == full) << "launcher.1.log (" << rotated.size()
                               << " bytes) is not the full file moved once";
  EXPECT_EQ(logged_in(log_of(folder)), result.logged) << "this run's lines in a new file";
  EXPECT_LE(fs::file_size(folder + "/launcher.log"), 1024u * 1024u);
}

TEST_F(Launcher, TheCacheDirectoryFallsBackToHome) {
  std::string home = root_ + "/home";
  fs::create_directory(home);
  run_result result = run({"-u", "XDG_CACHE_HOME", "HOME=" + home});
  EXPECT_EQ(result.status, 0);
  service_ = home + "/.cache/KavronaRP/Releases/" + kv::kVersion + "/Kavrona RP Windows.exe";
  expect_service_is_the_image();
}

TEST_F(Launcher, AnIdenticalServiceFileIsLeftUntouched) {
  fs::create_directories(release_);
  kv::test::write_file(service_, kv::embedded::launch_service_image);
  fs::permissions(service_, fs::perms::owner_all);
  set_old_times(service_);
  auto before = snapshot(service_);

  kv::test::directory_watch watch(release_);
  ASSERT_TRUE(watch.watching());
  run_result result = run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, kWindowFailed);
  EXPECT_EQ(snapshot(service_), before) << "same inode, time, size and mode";
  EXPECT_FALSE(watch.saw_prefix("tmp")) << "no temporary install file was made";
}

TEST_F(Launcher, AMissingOrDifferingServiceFileIsReplaced) {
  for (const auto& row : kv::test::missing_or_differing(kv::embedded::launch_service_image)) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache_);
    fs::create_directories(release_);
    std::optional<ino_t> old_inode;
    if (row.content) {
      kv::test::write_file(service_, *row.content);
      old_inode = inode_of(service_);
    }
    kv::test::directory_watch watch(release_);
    run_result result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, kWindowFailed);
    expect_service_is_the_image();
    EXPECT_TRUE(watch.saw_prefix("tmp")) << "written through a temporary file";
    EXPECT_TRUE(names_with_prefix("tmp").empty()) << "no temporary file is left";
    if (old_inode) {
      EXPECT_NE(inode_of(service_), *old_inode) << "replaced by a rename";
    }
  }
}

TEST_F(Launcher, AFailedRenameIsReportedAndKeepsTheOldFile) {
  // A non-empty directory where the service file should be cannot be renamed over.
  fs::create_directories(service_ + "/old");
  kv::test::write_file(service_ + "/old/file", "old bytes");
  auto before = snapshot(service_);
  run_result result = run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, kInstallFailed);
  EXPECT_EQ(snapshot(service_), before);
  EXPECT_TRUE(names_with_prefix("tmp").empty()) << "the temporary file is removed";
  EXPECT_FALSE(fs::exists(release_ + "/WebView2-LICENSE.txt")) << "no window host after it";
}

TEST_F(Launcher, AnotherProgramOnThePortGetsThePortMessageAndNothingIsTouched) {
  struct case_row {
    const char* holder;
    bool listening;
  };
  for (const case_row& row : {case_row{"a listener", true}, case_row{"a bound socket", false}}) {
    SCOPED_TRACE(row.holder);
    std::optional<int> holder = hold_port(row.listening);
    ASSERT_TRUE(holder);
    auto before = snapshot(root_);
    run_result result = run_once({"XDG_CACHE_HOME=" + cache_});
    ::close(*holder);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, kPortTaken);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_FALSE(fs::exists(cache_ + "/KavronaRP"));
  }
}

TEST_F(Launcher, AMissingCacheDirectoryEndsSilently) {
  std::string work = root_ + "/work";
  fs::create_directory(work);
  struct case_row {
    const char* name;
    std::vector<std::string> settings;
  };
  const case_row rows[] = {
      {"empty", {"XDG_CACHE_HOME=", "HOME="}},
      {"unset", {"-u", "XDG_CACHE_HOME", "-u", "HOME"}},
      {"relative", {"-C", work, "XDG_CACHE_HOME=cache", "HOME=home"}},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = snapshot(root_);
    run_result result = run(row.settings);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(snapshot(root_), before) << "nothing is created";
  }
}

TEST_F(Launcher, AReleaseFolderThatCannotBeCreatedEndsSilently) {
  // A file stands where a folder of the path should be, which stops root too.
  kv::test::write_file(root_ + "/a file", "x");
  std::string cache = root_ + "/a file/cache";
  auto before = snapshot(root_);
  run_result result = run({"XDG_CACHE_HOME=" + cache});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_EQ(missing_in_order(result.logged, {"guard 127.0.0.1:39765 taken",
                                             "the release folder cannot be created", "exit 0"}),
            "");
}

// Each failure of the install, with the system failing where the row says: a silent end when no
// temporary file can be had, else the prepare alert; no temporary file is left either way.
TEST_F(Launcher, EveryInstallFaultEndsAsStartUpSays) {
  struct case_row {
    const char* name;
    std::vector<std::string> faults;
    const char* alert;
    const char* outcome;    // the install's log line after "launch service "
    bool service_is_image;  // else there is no service file
  };
  const case_row rows[] = {
      {"the release folder cannot be created", {"make_directories 1 EACCES"}, "", nullptr, false},
      {"no temporary file", {"create_file 1 ENOSPC"}, "", "failed: no temporary file", false},
      {"every temporary name taken",
       {"create_file 1 EEXIST 100"},
       "",
       "failed: no temporary file",
       false},
      {"its permission bits cannot be set",
       {"set_permissions 1 EACCES"},
       "",
       "failed: no temporary file",
       false},
      {"the write fails", {"write 1 ENOSPC"}, kInstallFailed, "failed", false},
      {"the close fails", {"close_file 1 EIO"}, kInstallFailed, "failed", false},
      {"the installed file cannot be read back",
       {"open_for_reading 2 EACCES"},
       kInstallFailed,
       "failed",
       true},
      {"a taken temporary name is tried again",
       {"create_file 1 EEXIST"},
       kWindowFailed,
       "installed",
       true},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache_ + "/KavronaRP");
    run_result result = run({}, row.faults);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, row.alert);
    EXPECT_TRUE(names_with_prefix("tmp").empty()) << "no temporary file is left";
    if (row.service_is_image) {
      expect_service_is_the_image();
    } else {
      EXPECT_FALSE(fs::exists(service_));
    }
    std::vector<std::string> wanted = {"guard 127.0.0.1:39765 taken"};
    if (row.outcome != nullptr) {
      wanted.push_back("launch service " + std::string(row.outcome) + " in [0-9]+ ms");
    }
    if (*row.alert != '\0') wanted.push_back("alert: .*");
    wanted.push_back("exit 0");
    EXPECT_EQ(missing_in_order(result.logged, wanted), "");
  }
}

// A page server that cannot serve (no thread for it, or none for its event loops) leaves the
// player the port message, as a port held by another program does, and nothing is installed.
TEST_F(Launcher, APageServerThatCannotServeGetsThePortMessage) {
  struct case_row {
    const char* name;
    const char* fault;
    const char* logged;
  } rows[] = {
      {"no thread to serve on", "start_thread 1 EAGAIN", "page server: no thread to serve on"},
      {"no thread for an event loop", "start_thread 2 EAGAIN 8",
       "page server: cannot start its event loop; retrying"},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache_ + "/KavronaRP");
    run_result result = run({}, {row.fault});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, kPortTaken);
    EXPECT_FALSE(fs::exists(service_));
    EXPECT_EQ(missing_in_order(result.logged,
                               {"guard 127.0.0.1:39765 taken", row.logged, "alert: .*", "exit 0"}),
              "");
  }
}

TEST_F(Launcher, AnotherVersionDirectoryIsLeftUntouched) {
  std::string other = releases_ + "/0.27.3";
  fs::create_directories(other + "/session-123");
  kv::test::write_file(other + "/Kavrona RP Windows.exe", "older service");
  kv::test::write_file(other + "/tmp4711", "left over");
  kv::test::write_file(other + "/session-123/window", "http://127.0.0.1:1/");
  for (const auto& entry : fs::recursive_directory_iterator(other)) {
    set_old_times(entry.path().string());
  }
  set_old_times(other);
  auto before = snapshot(other);
  run_result result = run();
  EXPECT_EQ(result.status, 0);
  expect_service_is_the_image();
  EXPECT_EQ(snapshot(other), before);
}

// A second start while the first still shows an alert: the box holds the first run before its
// clean-ups, so the port is still taken. Needs a display for the box: a private Xvfb.
TEST_F(Launcher, ASecondInstanceGetsThePortMessageAndTouchesNothing) {
  if (!can_show_alert_boxes()) GTEST_SKIP() << "needs Xvfb and zenity";
  std::unique_ptr<kv::test::virtual_display> display = hold_runs_at_install_alert();
  ASSERT_TRUE(display->running());
  std::vector<std::string> argv{"env", "DISPLAY=" + display->name(), "XDG_CACHE_HOME=" + cache_,
                                KV_LAUNCHER};
  auto deadline = std::chrono::steady_clock::now() + 120s;
  std::unique_ptr<child> started;
  // Started again while another test program held the port, which leaves nothing behind.
  while (!started && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(wait_for_free_port());
    auto attempt = std::make_unique<child>(argv);
    while (alerts_in(attempt->error_output()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (alerts_in(attempt->error_output()) != kPortTaken) started = std::move(attempt);
  }
  ASSERT_TRUE(started);
  child& first = *started;
  ASSERT_EQ(alerts_in(first.error_output()), kInstallFailed);
  EXPECT_EQ(first.wait(1s), std::nullopt) << "the first instance waits for its box";
  // The box is a zenity process with the alert's text; the clean-ups wait until it is gone.
  std::vector<int> boxes = first_children_of(first.pid(), deadline);
  ASSERT_EQ(boxes.size(), 1u);
  std::string box = kv::test::command_line_of(boxes[0]);
  EXPECT_EQ(box, std::string("/usr/bin/zenity\0--error\0--no-markup\0--text=", 43) +
                     "Не удалось подготовить игру" + std::string(1, '\0'));
  EXPECT_EQ(names_with_prefix("tmp").size(), 1u) << "the temporary file is removed only after";

  auto before = snapshot(root_);
  run_result second = run_once({"XDG_CACHE_HOME=" + cache_});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.errors, kPortTaken);
  EXPECT_EQ(snapshot(root_), before) << "the second instance touches nothing";

  ::kill(boxes[0], SIGTERM);  // as if the user had dismissed the box
  EXPECT_EQ(first.wait(30s), 0);
  EXPECT_TRUE(names_with_prefix("tmp").empty());
  EXPECT_TRUE(fs::is_directory(service_ + "/old"));
}

// The system's request to end while an alert is open (the install alert, a zenity box): the box is
// closed and the run tears down as after a dismissal, within 2 s.
TEST_F(Launcher, AnEndRequestedWhileAnAlertIsOpenClosesTheBoxAndTearsDown) {
  if (!can_show_alert_boxes()) GTEST_SKIP() << "needs Xvfb and zenity";
  std::unique_ptr<kv::test::virtual_display> display = hold_runs_at_install_alert();
  ASSERT_TRUE(display->running());
  struct case_row {
    int number;
    const char* name;
  };
  for (const case_row& row :
       {case_row{SIGTERM, "SIGTERM"}, case_row{SIGINT, "SIGINT"}, case_row{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(wait_for_free_port());
    child run({"env", "DISPLAY=" + display->name(), "XDG_CACHE_HOME=" + cache_, KV_LAUNCHER});
    std::vector<int> boxes = first_children_of(run.pid(), std::chrono::steady_clock::now() + 60s);
    ASSERT_EQ(boxes.size(), 1u) << run.error_output();
    ASSERT_EQ(alerts_in(run.error_output()), kInstallFailed);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), row.number), 0);
    EXPECT_EQ(run.wait(2s), 0) << run.error_output();
    std::cout << "alert open, " << row.name << ": ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms\n";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(boxes[0]) + "/exe")) << "the box is gone";
    EXPECT_TRUE(names_with_prefix("tmp").empty()) << "the temporary file is removed";
    std::vector<std::string> logged = logged_in(run.error_output());
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "exit 0");
    EXPECT_EQ(missing_in_order(
                  logged, {"alert: .*",
                           "end requested by " + std::string(row.name) + ", the alert is closed",
                           "exit 0"}),
              "");
  }
}

// The end of a run while the page server is busy: a request whose head has not finished, an
// answered request on a kept-alive connection and friends requests asking both game servers. The
// process must still end with status 0, not with a crash of a thread that outlived the objects it
// uses. The run is held at its install alert (a private Xvfb and zenity) until the requests are
// in flight.
TEST_F(Launcher, EndsWithStatus0WhileRequestsAreInFlight) {
  if (!can_show_alert_boxes()) GTEST_SKIP() << "needs Xvfb and zenity";
  std::unique_ptr<kv::test::virtual_display> display = hold_runs_at_install_alert();
  ASSERT_TRUE(display->running());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(wait_for_free_port());
    child run({"env", "DISPLAY=" + display->name(), "XDG_CACHE_HOME=" + cache_, KV_LAUNCHER});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<int> boxes = first_children_of(run.pid(), deadline);
    ASSERT_EQ(boxes.size(), 1u) << run.error_output();
    ASSERT_EQ(alerts_in(run.error_output()), kInstallFailed);

    auto redirect = kv::test::send(kPort, "GET", "/1/friends/",
                                   {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}});
    ASSERT_TRUE(redirect);
    ASSERT_EQ(redirect->status, 303);
    std::string capability(redirect->headers.value("Location"));

    std::vector<abortive_connection> in_flight;
    in_flight.emplace_back("GET " + capability + " HTTP/1.1\r\nHost: 127.0.0.1:39765\r\n");
    in_flight.emplace_back(kv::test::request_bytes("GET", capability));
    for (int i = 0; i < 4; ++i) {
      in_flight.emplace_back(kv::test::request_bytes("GET", capability + "online"));
    }
    for (const auto& connection : in_flight) ASSERT_TRUE(connection.sent());

    ::kill(boxes[0], SIGTERM);  // as if the user had dismissed the box
    EXPECT_EQ(run.wait(30s), 0);
    in_flight.clear();
  }
}

}  // namespace
