// runWindow with the real window shell (our loader library) and real launch service stand-ins.
// Without a display the shell cannot create the window, so every run ends with an alert, which
// the tests collect instead of showing.
#include "window/run_window.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "payloads.h"
#include "platform/environment.h"
#include "platform/log.h"
#include "startup/alert.h"
#include "support/faulty_system.h"
#include "support/temp_dir.h"
#include "version.h"
#include "window/shell.h"

namespace kv::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWindowFailed[] = "Не удалось создать окно WebView2.";
constexpr char kServiceEnded[] =
    "Служба запуска завершилась до открытия окна. Закройте предыдущую версию и повторите запуск.";
constexpr char kServiceNotStarted[] = "Не удалось запустить компоненты игры.";
constexpr char kTimedOut[] = "Истекло время ожидания интерфейса. Проверьте запуск лаунчера.";
constexpr char kNoRuntime[] =
    "Установите Microsoft Edge WebView2 Runtime (Evergreen x64) с сайта Microsoft и повторите "
    "запуск.";
constexpr char kPlacementFailed[] = "Не удалось подготовить WebView2.";
constexpr char kNoSessionDirectory[] = "Нет доступа к каталогу лаунчера.";

const std::string kUrl =
    "http://127.0.0.1:49152/0123456789abcdef0123456789abcdef/#7-" + std::string(48, 'e');

class RunWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    cache_ = root_ + "/cache";
    release_ = cache_ + "/KavronaRP/Releases/" + kVersion;
    fs::create_directories(release_);
    host_ = default_window_host(nullptr);
    host_.timing = {10s, 20ms};
    host_.alert = [this](const std::string& text) {
      // The session directory still exists while an alert is shown.
      sessions_at_alert_ = sessions();
      alerts_.push_back(text);
    };
  }

  // A launch service stand-in: a script of `body` lines in the release directory.
  std::string service(const std::string& interpreter, const std::string& body) {
    std::string path = release_ + "/service";
    test::write_file(path, "#!" + interpreter + "\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  void run(const std::string& program, platform::system& os) {
    platform::process_command command;
    command.program = program;
    command.working_directory = release_;
    runWindow(host_, os, command, folders_in(cache_));
  }
  void run(const std::string& program) { run(program, platform::real_system()); }

  int temporaries() const {
    return static_cast<int>(test::names_with_prefix(release_, "install-").size());
  }
  int sessions() const {
    return static_cast<int>(test::names_with_prefix(release_, "session-").size());
  }

  std::string loader() const { return release_ + "/" + kLoaderFileName; }
  std::string license() const { return release_ + "/" + kLoaderLicenseFileName; }

  test::temp_dir directory_{"kv-run-window"};
  std::string root_, cache_, release_;
  window_host host_;
  std::vector<std::string> alerts_;
  int sessions_at_alert_ = -1;
};

TEST_F(RunWindow, StartsTheServiceWithItsChannelAndEndsWithTheWindowAlert) {
  ::setenv("kv_window_channel", "inherited value", 1);
  std::string program = service("/usr/bin/python3", R"(
import json, os, sys, time
channel = os.environ['KV_WINDOW_CHANNEL']
with open('report.json', 'w') as report:
    json.dump({'argv': sys.argv, 'cwd': os.getcwd(),
               'streams': [os.readlink('/proc/self/fd/%d' % fd) for fd in range(3)],
               'environ': ['%s=%s' % item for item in os.environ.items()]}, report)
with open(channel + '.part', 'w') as part:
    part.write(')" + kUrl + R"(')
os.rename(channel + '.part', channel)
time.sleep(3)
)");
  run(program);
  ::unsetenv("kv_window_channel");

  EXPECT_EQ(alerts_, std::vector<std::string>{kWindowFailed});
  EXPECT_EQ(sessions_at_alert_, 1);
  EXPECT_EQ(sessions(), 0) << "the session directory is removed after the alert";
  EXPECT_EQ(test::read_file(loader()), embedded::loader_image);
  EXPECT_EQ(test::read_file(license()), embedded::loader_license);

  std::string report = test::read_file(release_ + "/report.json");
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report.find("\"argv\": [\"" + program + "\"]"), std::string::npos) << report;
  EXPECT_NE(report.find("\"cwd\": \"" + release_ + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"streams\": [\"/dev/null\", \"/dev/null\", \"/dev/null\"]"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("inherited value"), std::string::npos) << "the inherited entry is dropped";
  // The channel variable comes last and names "window" in a session directory.
  std::string prefix = "\"KV_WINDOW_CHANNEL=" + release_ + "/session-";
  std::size_t at = report.find(prefix);
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_NE(report.find("/window\"]}", at), std::string::npos) << report;
  EXPECT_EQ(report.find("KV_WINDOW_CHANNEL", at + prefix.size()), std::string::npos) << report;
  // Everything else comes in the launcher's own order.
  std::size_t last = 0;
  for (const std::string& entry : platform::environment_entries()) {
    std::size_t found = report.find("\"" + entry + "\"", last);
    EXPECT_NE(found, std::string::npos) << entry;
    if (found != std::string::npos) last = found;
  }
}

// The system's request to end: runWindow goes no further and shows no alert, and a session
// directory made by then is removed.
TEST_F(RunWindow, AnEndRequestedByTheSystemReturnsAtTheNextStepWithoutAnAlert) {
  struct case_row {
    const char* name;
    int asked_before_end;  // how many times the request is asked for before it is there
    bool service_started;
  };
  // A service that starts, says so and never reports its interface.
  std::string program = service("/bin/sh", "touch started\nsleep 5\n");
  for (const case_row& row : {case_row{"before the window host", 0, false},
                              case_row{"before the launch service", 1, false},
                              case_row{"during the handshake", 5, true}}) {
    SCOPED_TRACE(row.name);
    fs::remove(release_ + "/started");
    fs::remove(loader());
    alerts_.clear();
    int asked = 0;
    host_.end_requested = [&] { return asked++ >= row.asked_before_end; };
    run(program);
    EXPECT_EQ(alerts_, std::vector<std::string>{});
    EXPECT_EQ(sessions(), 0) << "no session directory is left";
    EXPECT_EQ(fs::exists(loader()), row.asked_before_end > 0) << "placed only after the first step";
    if (row.service_started) {
      for (int i = 0; i < 100 && !fs::exists(release_ + "/started"); ++i) {
        std::this_thread::sleep_for(50ms);
      }
    }
    EXPECT_EQ(fs::exists(release_ + "/started"), row.service_started);
  }
}

TEST_F(RunWindow, EveryEarlyWayOutShowsItsAlertAndRemovesTheSession) {
  struct case_row {
    const char* name;
    std::string program;
    const char* alert;
  };
  const case_row rows[] = {
      {"service ends at once", "/bin/true", kServiceEnded},
      {"service cannot be started", release_ + "/missing service", kServiceNotStarted},
      {"service never writes", service("/bin/sh", "sleep 3\n"), kTimedOut},
  };
  host_.timing = {600ms, 20ms};
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    alerts_.clear();
    sessions_at_alert_ = -1;
    run(row.program);
    EXPECT_EQ(alerts_, std::vector<std::string>{row.alert});
    EXPECT_EQ(sessions_at_alert_, 1);
    EXPECT_EQ(sessions(), 0);
  }
}

// With the program's own alert: the window host's reason and the alert's text, one line each.
TEST_F(RunWindow, TheRuntimeAlertAndTheInterfaceTimeOutLeaveTheirLines) {
  struct case_row {
    const char* name;
    std::string loader_image;
    std::string program;
    std::vector<std::string> lines;
  };
  const case_row rows[] = {
      {"no runtime",
       "not a library",
       "/bin/true",
       {"browser runtime: the loader library cannot be used",
        "alert: " + RE2::QuoteMeta(kNoRuntime)}},
      {"interface time-out",
       std::string(embedded::loader_image),
       service("/bin/sh", "sleep 3\n"),
       {"handshake: timed out after [0-9]+ ms", "alert: " + RE2::QuoteMeta(kTimedOut)}},
  };
  host_.timing = {600ms, 20ms};
  host_.alert = [this](const std::string& text) {
    alerts_.push_back(text);
    startup::alert(text);  // no display: standard error and the log only
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string folder = root_ + "/log-" + std::to_string(&row - rows);
    fs::create_directories(folder);
    ASSERT_TRUE(log::open(folder));
    alerts_.clear();
    host_.loader_image = row.loader_image;
    run(row.program);
    ASSERT_EQ(alerts_.size(), 1u);

    std::vector<std::string> logged;
    std::istringstream in(test::read_file(folder + "/launcher.log"));
    for (std::string line; std::getline(in, line);) {
      std::string text;
      ASSERT_TRUE(RE2::FullMatch(line, R"(\S+ \[(?:info|warning|error)\] \[\d+\] (.*))", &text))
          << line;
      logged.push_back(text);
    }
    ASSERT_GE(logged.size(), row.lines.size());
    // The last lines of the run, in order.
    std::size_t first = logged.size() - row.lines.size();
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      EXPECT_TRUE(RE2::FullMatch(logged[first + i], row.lines[i]))
          << logged[first + i] << " is not " << row.lines[i];
    }
  }
}

TEST_F(RunWindow, ALoaderThatCannotBeLoadedIsAMissingRuntime) {
  host_.loader_image = "not a library";
  run("/bin/true");
  EXPECT_EQ(alerts_, std::vector<std::string>{kNoRuntime});
  EXPECT_EQ(sessions_at_alert_, 0) << "no session directory yet";
  EXPECT_EQ(test::read_file(loader()), "not a library");
}

TEST_F(RunWindow, AFailedPlacementIsReportedAndTheLicenceIsNotPlaced) {
  fs::create_directories(loader() + "/in the way");
  run("/bin/true");
  EXPECT_EQ(alerts_, std::vector<std::string>{kPlacementFailed});
  EXPECT_FALSE(fs::exists(license()));
  EXPECT_EQ(sessions(), 0);
}

TEST_F(RunWindow, ADeletedLicenceIsPlacedAgainAndTheLibraryLeftUntouched) {
  run("/bin/true");
  ASSERT_EQ(alerts_, std::vector<std::string>{kServiceEnded});
  struct stat before {};
  ASSERT_EQ(::stat(loader().c_str(), &before), 0);
  fs::remove(license());

  alerts_.clear();
  run("/bin/true");
  EXPECT_EQ(alerts_, std::vector<std::string>{kServiceEnded});
  struct stat after {};
  ASSERT_EQ(::stat(loader().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(test::read_file(license()), embedded::loader_license);
}

// The system fails where the test plans it, as root too: every alert of a file fault, and what
// is done before it.
TEST_F(RunWindow, EveryFileFaultShowsItsAlert) {
  using platform::operation;
  struct case_row {
    const char* name;
    std::function<void(test::faulty_system&)> plan;
    const char* alert;
    bool licence_placed;
    int session_attempts;
    bool service_started;
  };
  const case_row rows[] = {
      {"loader cannot be created",
       [](test::faulty_system& os) { os.fail(operation::create_file, 1, std::errc::io_error); },
       kPlacementFailed, false, 0, false},
      {"loader write fails",
       [](test::faulty_system& os) { os.fail(operation::write, 1, std::errc::no_space_on_device); },
       kPlacementFailed, false, 0, false},
      {"loader read back fails",
       [](test::faulty_system& os) { os.fail(operation::read, 1, std::errc::io_error); },
       kPlacementFailed, false, 0, false},
      {"licence cannot be created",
       [](test::faulty_system& os) {
         os.fail(operation::create_file, 2, std::errc::permission_denied);
       },
       kPlacementFailed, false, 0, false},
      {"short writes are carried on",
       [](test::faulty_system& os) {
         os.shorten(operation::write, 1, 1000);
         os.shorten(operation::write, 2, 1);
       },
       kServiceEnded, true, 1, true},
      {"no session directory",
       [](test::faulty_system& os) {
         os.fail(operation::create_directory, 1, std::errc::permission_denied);
       },
       kNoSessionDirectory, true, 1, false},
      {"a taken session name is tried again",
       [](test::faulty_system& os) {
         os.fail(operation::create_directory, 1, std::errc::file_exists);
       },
       kServiceEnded, true, 2, true},
      {"every session name taken",
       [](test::faulty_system& os) {
         os.fail(operation::create_directory, 1, std::errc::file_exists, 100);
       },
       kNoSessionDirectory, true, 100, false},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    alerts_.clear();
    fs::remove(loader());
    fs::remove(license());
    fs::remove(release_ + "/started");
    test::faulty_system os;
    row.plan(os);
    run(service("/bin/sh", "touch started\n"), os);
    EXPECT_EQ(alerts_, std::vector<std::string>{row.alert});
    EXPECT_EQ(fs::exists(license()), row.licence_placed);
    if (row.licence_placed) {
      EXPECT_EQ(test::read_file(loader()), embedded::loader_image);
      EXPECT_EQ(test::read_file(license()), embedded::loader_license);
    }
    EXPECT_EQ(os.calls(operation::create_directory), row.session_attempts);
    EXPECT_EQ(fs::exists(release_ + "/started"), row.service_started);
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(temporaries(), 0) << "every install- temporary is removed";
  }
}

TEST_F(RunWindow, AFailedRemovalOfTheSessionIsNoAlertOfItsOwn) {
  test::faulty_system os;
  os.fail(platform::operation::remove_tree, 1, std::errc::device_or_resource_busy);
  run("/bin/true", os);
  EXPECT_EQ(alerts_, std::vector<std::string>{kServiceEnded});
  std::vector<std::string> removed = os.paths(platform::operation::remove_tree);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].rfind(release_ + "/session-", 0), 0u) << removed[0];
  EXPECT_EQ(sessions(), 1) << "left by the failed removal";
}

// A loader library that binds but finds no browser runtime: the runtime alert, and no session.
TEST_F(RunWindow, NoBrowserRuntimeInstalledShowsTheRuntimeAlert) {
  std::string image = test::read_file(KV_NO_RUNTIME_LOADER_PATH);
  ASSERT_FALSE(image.empty());
  host_.loader_image = image;
  host_.alert = [this](const std::string& text) {
    alerts_.push_back(text);
    startup::alert(text);  // no display: standard error and the log only
  };
  std::string folder = root_ + "/log";
  fs::create_directories(folder);
  ASSERT_TRUE(log::open(folder));
  run(service("/bin/sh", "touch started\n"));
  EXPECT_EQ(alerts_, std::vector<std::string>{kNoRuntime});
  EXPECT_EQ(sessions(), 0);
  EXPECT_FALSE(fs::exists(release_ + "/started"));
  std::string logged = test::read_file(folder + "/launcher.log");
  EXPECT_NE(logged.find("browser runtime: none installed"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kv::window
