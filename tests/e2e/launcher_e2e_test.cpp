// One whole run of the real launcher under a virtual display, against the stand-in cabinet site
// and game servers on their fixed ports: the window shows the launch service's interface page
// with the friends app framed through the capability redirect; then the window is closed.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cabinet_site.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "count <world 1> <world 2>": the game servers' query counts.
std::pair<int, int> query_counts(kv::test::stand_in& games) {
  int first = -1, second = -1;
  RE2::FullMatch(games.command("count"), "count ([0-9]+) ([0-9]+)", &first, &second);
  return {first, second};
}

// The colour of one pixel of a screenshot, as "RRGGBB".
std::string pixel(kv::test::virtual_display& display, const fs::path& image, int x, int y) {
  std::optional<std::string> colour =
      display.run({"/usr/bin/convert", image.string(), "-format",
                   "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]\n", "info:"});
  return colour ? colour->substr(0, 6) : "";
}

// What a signed-in session of world 1 has sent through the page server: the secrets that the
// log must never hold.
struct signed_in_secrets {
  std::string token;
  std::string csrf;
  std::vector<std::string> sessions;
};

// Signs in to world 1 through the page server as the login form would, opens the phone page,
// its script with a query, a style sheet whose upstream answer is garbage, and the friends app's
// online list.
signed_in_secrets sign_in_and_browse(kv::test::cabinet_site& cabinet) {
  signed_in_secrets seen;
  auto frame = kv::test::send(39765, "GET", "/1/home/",
                              {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}});
  EXPECT_TRUE(frame && frame->status == 303);
  if (!frame) return seen;
  std::string location(frame->headers.value("Location"));
  EXPECT_TRUE(RE2::FullMatch(location, "/1/home/([0-9a-f]{48})/", &seen.token)) << location;
  std::string capability = "/1/home/" + seen.token + "/";

  auto login = kv::test::send(39765, "GET", capability);
  EXPECT_TRUE(login && login->status == 200);
  if (!login) return seen;
  EXPECT_TRUE(
      RE2::PartialMatch(login->body, R"re(name="csrf" value="([A-Za-z0-9_-]+)")re", &seen.csrf))
      << login->body;
  auto signed_in = kv::test::send(
      39765, "POST", capability + "login",
      {{"Origin", "http://127.0.0.1:39765"}, {"Content-Type", "application/x-www-form-urlencoded"}},
      "csrf=" + seen.csrf + "&nick=ivan_petrov&password=kavrona&code=");
  EXPECT_TRUE(signed_in && signed_in->status == 303);
  if (signed_in) {
    EXPECT_EQ(signed_in->headers.value("Location"), capability);
  }

  auto phone = kv::test::send(39765, "GET", capability);
  EXPECT_TRUE(phone && phone->status == 200);
  if (phone) {
    EXPECT_EQ(phone->body.find("name=\"password\""), std::string::npos) << "signed in";
  }
  auto script = kv::test::send(39765, "GET", capability + "phone.js?v=kvquerysecret");
  EXPECT_TRUE(script && script->status == 200);
  EXPECT_EQ(cabinet.command(R"({"cmd":"override","path":"/cabinet/phone.css","garbage":true,)"
                            R"("times":1})"),
            "ok");
  auto style = kv::test::send(39765, "GET", capability + "phone.css?v=kvquerysecret");
  EXPECT_TRUE(style && style->status == 502);
  auto online = kv::test::send(39765, "GET", "/1/friends/" + seen.token + "/online");
  EXPECT_TRUE(online && online->status == 200);

  std::string requests = cabinet.command(R"({"cmd":"log"})");
  re2::StringPiece rest(requests);
  std::string session;
  while (RE2::FindAndConsume(&rest, R"(session=([0-9a-f]+))", &session))
    seen.sessions.push_back(session);
  EXPECT_FALSE(seen.sessions.empty()) << "the cabinet saw the session cookie";
  return seen;
}

class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "data");
  }

  void TearDown() override {
    // The launch service ends by itself some time after its page is gone; it is not left to
    // outlive the test.
    for (int pid : kv::test::processes_running_from(root_.string())) ::kill(pid, SIGTERM);
  }

  kv::test::temp_dir directory_{"kv-e2e"};
  fs::path root_;
};

TEST_F(LauncherRun, ShowsTheInterfaceWithTheFriendsAppAndEndsCleanlyWhenClosed) {
  kv::test::virtual_display display(1366, 768);
  ASSERT_TRUE(display.running()) << "Xvfb did not start";
  kv::test::cabinet_site cabinet(39443);
  kv::test::stand_in games(
      "game-servers/game_servers.py",
      {"--first-port", "7777", "--players1", "ivan_petrov,Masha_K", "--players2", "Oleg_2000"});
  ASSERT_EQ(query_counts(games), std::make_pair(0, 0));
  ASSERT_TRUE(kv::test::wait_until_port_free(39765, 90s)) << "127.0.0.1:39765 stays taken";

  kv::test::child launcher({"env", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                            "DISPLAY=" + display.name(),
                            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                            "XDG_DATA_HOME=" + (root_ / "data").string(), KV_LAUNCHER});
  // The friends page asks for who is online as soon as it runs, and the online route lives only
  // under the capability path that the frame redirect leads to: both game servers get queried.
  auto deadline = std::chrono::steady_clock::now() + 90s;
  std::pair<int, int> counts = query_counts(games);
  while ((counts.first < 1 || counts.second < 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    counts = query_counts(games);
  }
  ASSERT_TRUE(counts.first >= 1 && counts.second >= 1)
      << "queries " << counts.first << " " << counts.second << "; " << launcher.error_output();

  std::optional<std::string> window = display.find_window("^Каврона RP$", 120s);
  ASSERT_TRUE(window.has_value()) << launcher.error_output();

  // The geometry rule on a 1366 x 768 screen: 1276 x 678, 45 pixels from each edge.
  std::optional<std::string> geometry = display.run({"xdotool", "getwindowgeometry", *window});
  ASSERT_TRUE(geometry.has_value());
  EXPECT_NE(geometry->find("Position: 45,45"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("Geometry: 1276x678"), std::string::npos) << *geometry;

  // Screenshots until the page has painted its side bar and the framed app, or a deadline; the
  // last one is kept for people to look at.
  fs::path screenshots = fs::path(KV_BINARY_DIR) / "screenshots";
  fs::create_directories(screenshots);
  fs::path screenshot = screenshots / "launcher.png";
  std::string side_bar, app;
  auto painted = [&] {
    return side_bar == "1B2447" && !app.empty() && app != "FFFFFF" && app != side_bar;
  };
  for (auto paint_deadline = std::chrono::steady_clock::now() + 60s;
       !painted() && std::chrono::steady_clock::now() < paint_deadline;) {
    ASSERT_TRUE(
        display.run({"/usr/bin/import", "-window", "root", screenshot.string()}).has_value());
    side_bar = pixel(display, screenshot, 45 + 120, 45 + 450);
    app = pixel(display, screenshot, 45 + 700, 45 + 600);
    if (!painted()) std::this_thread::sleep_for(250ms);
  }
  // The interface page's side bar (night blue) at the left of the window, and the framed app
  // to its right, which is not the blank white of a frame that failed to load.
  EXPECT_EQ(side_bar, "1B2447");
  EXPECT_NE(app, "FFFFFF");
  EXPECT_NE(app, "1B2447");
  EXPECT_NE(app, "");

  signed_in_secrets secrets = sign_in_and_browse(cabinet);

  fs::path release = root_ / "cache" / "KavronaRP" / "Releases" / kv::kVersion;
  window = display.find_window("^Каврона RP$", 10s);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(display.run({"xdotool", "windowclose", *window}).has_value());
  EXPECT_EQ(launcher.wait(60s), 0) << launcher.error_output();

  // The session directory is gone; the installed files and the window profile stay.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(release)) {
    left.push_back(entry.path().filename().string());
  }
  for (const std::string& name : left)
    EXPECT_EQ(name.rfind("session-", 0), std::string::npos) << name;
  EXPECT_TRUE(fs::exists(release / "Kavrona RP Windows.exe"));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "KavronaRP" / "WindowProfile" / "Local Storage"));

  // The log of the whole run: the start-up lines in order, the sign-in and the failed exchange,
  // and none of the secrets the session carried.
  std::string log = kv::test::read_file((root_ / "cache" / "KavronaRP" / "launcher.log").string());
  for (const std::string& line : kv::test::lines_of(log)) {
    EXPECT_TRUE(kv::test::logged_text(line)) << "not a log line: " << line;
  }
  std::vector<std::string> logged = kv::test::logged_in(log);
  EXPECT_EQ(kv::test::missing_in_order(logged, kv::test::joined(kv::test::fresh_start_up_lines(),
                                                                {
                                                                    "window created, 1276 x 678",
                                                                    "window closed",
                                                                    "exit 0",
                                                                })),
            "");
  EXPECT_EQ(kv::test::missing_in_order(
                logged, {"sign-in Тальмар: signed in",
                         "cabinet Тальмар GET phone[.]css: Нет связи с кабинетом [(].+[)] after "
                         "[0-9]+ ms"}),
            "");
  ASSERT_EQ(secrets.token.size(), 48u);
  ASSERT_FALSE(secrets.csrf.empty());
  struct secret {
    const char* name;
    std::string value;
  };
  std::vector<secret> never{{"token", secrets.token},
                            {"csrf", secrets.csrf},
                            {"password", "kavrona"},
                            {"query", "kvquerysecret"}};
  for (const std::string& session : secrets.sessions) never.push_back({"session cookie", session});
  for (const secret& row : never) {
    EXPECT_EQ(log.find(row.value), std::string::npos) << row.name << " " << row.value;
  }
  // Nor the interface URL's path: a run of 32 hex digits.
  EXPECT_FALSE(RE2::PartialMatch(log, "[0-9a-f]{32}")) << log;
}

}  // namespace
