// The Linux window shell: loading by full path, binding to the Qt loader library, and the real
// window under a virtual display (geometry, title, minimum size, icon, keyboard focus, local
// storage kept between runs, the close, and a failed creation without a display).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/socket.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/virtual_display.h"
#include "window/qt/loader_abi.h"
#include "window/shell.h"

namespace {

using namespace std::chrono_literals;

const std::string kLoader = KV_LOADER_PATH;
const std::string kPartialLoader = KV_PARTIAL_LOADER_PATH;
const std::string kProbe = KV_PROBE_PATH;

TEST(LibraryLoading, RefusesAnythingButOneLibraryNamedByFullPath) {
  struct refused {
    std::string path;
    const char* why;
  };
  const std::vector<refused> cases = {
      {"", "empty"},
      {"libm.so.6", "a bare name would be searched for on the library path"},
      {"./kv-window-loader.so", "relative"},
      {"/nonexistent/kv-window-loader.so", "missing"},
      {std::string(KV_SOURCE_DIR) + "/CMakeLists.txt", "not a library"},
  };
  for (const refused& item : cases) {
    EXPECT_FALSE(kv::platform::load_library(item.path).has_value())
        << item.path << ": " << item.why;
  }
}

TEST(LibraryLoading, ResolvesOnlyTheLoadersEntryPoints) {
  std::optional<kv::platform::library_handle> library = kv::platform::load_library(kLoader);
  ASSERT_TRUE(library.has_value());
  for (const char* name :
       {"kv_shell_runtime_version", "kv_shell_screen_size", "kv_shell_create",
        "kv_shell_set_min_size", "kv_shell_set_title", "kv_shell_navigate", "kv_shell_run"}) {
    EXPECT_NE(kv::platform::find_function(*library, name), nullptr) << name;
  }
  // The embedded icon and the C++ insides stay private to the library.
  EXPECT_EQ(kv::platform::find_function(*library, "kv_blob_icon_png"), nullptr);
  EXPECT_EQ(kv::platform::find_function(*library, "kv_shell_missing"), nullptr);
}

TEST(ShellBinding, ReportsTheBrowserEngineVersionOnceBound) {
  std::unique_ptr<kv::window::window_shell> shell = kv::window::make_window_shell();
  EXPECT_EQ(shell->runtime_version(), "");
  EXPECT_EQ(shell->primary_screen().width, 0u);
  EXPECT_EQ(shell->primary_screen().height, 0u);
  ASSERT_TRUE(shell->bind(kLoader));
  // Qt WebEngine's Chromium, e.g. "102.0.5005.177".
  EXPECT_TRUE(RE2::FullMatch(shell->runtime_version(), R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)"))
      << shell->runtime_version();
}

TEST(ShellBinding, RefusesALibraryWithoutEveryEntryPoint) {
  for (const std::string& path : {kPartialLoader, std::string("/nonexistent/loader.so")}) {
    std::unique_ptr<kv::window::window_shell> shell = kv::window::make_window_shell();
    EXPECT_FALSE(shell->bind(path)) << path;
    EXPECT_EQ(shell->runtime_version(), "") << path;
    EXPECT_FALSE(shell->create(kv::window::window_options{})) << path;
  }
}

// What the test page reports: one query string per report.
class report_log {
 public:
  void add(std::string query) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(query));
    arrived_.notify_all();
  }

  // The first report that starts with `prefix`, waiting up to `timeout` for it.
  std::optional<std::string> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const std::string& report : reports_) {
        if (report.rfind(prefix, 0) == 0) {
          found = report;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void clear() {
    std::lock_guard lock(mu_);
    reports_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> reports_;
};

// Counts its runs in local storage, and reports that count with the fragment it was opened with,
// and every key that reaches it.
constexpr const char* kStoragePage = R"(<!DOCTYPE html><html><body><script>
const runs = Number(localStorage.getItem('kv.test.runs') || 0) + 1;
localStorage.setItem('kv.test.runs', String(runs));
fetch('/report?runs=' + runs + '&hash=' + encodeURIComponent(location.hash.slice(1)));
document.addEventListener('keydown', (e) => fetch('/report?key=' + encodeURIComponent(e.key)));
</script></body></html>)";

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.running()) << "Xvfb did not start";
    ASSERT_TRUE(directory_.created());
    profile_ = directory_.path();
  }

  std::string page_url(const std::string& fragment = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + fragment;
  }

  // The probe on the virtual display, in a clean environment of display variables; a
  // `debugging_port` other than 0 is the one the launcher asks the shell to open.
  std::vector<std::string> probe_argv(const std::string& url, std::vector<std::string> display,
                                      int debugging_port = 0) {
    std::vector<std::string> argv{
        "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    argv.insert(argv.end(), display.begin(), display.end());
    argv.insert(argv.end(), {kProbe, kLoader, profile_, url, "1276", "678"});
    if (debugging_port != 0) argv.push_back(std::to_string(debugging_port));
    return argv;
  }

  // Reads the probe's lines up to "created"; false when it ended or failed before.
  static bool wait_created(kv::test::child& probe) {
    while (std::optional<std::string> line = probe.read_line(60s)) {
      if (*line == "created") return true;
    }
    return false;
  }

  // The window once its page has loaded. Looked for only then: Qt replaces the first native
  // window once when the view starts drawing.
  std::optional<std::string> loaded_window() {
    if (!reports_.wait_for("runs=", 60s)) return std::nullopt;
    return display_.find_window("^Каврона RP$", 30s);
  }

  // Closes the window the way a window manager's destroy would, and expects a clean end.
  void close_window(kv::test::child& probe) {
    std::optional<std::string> window = display_.find_window("^Каврона RP$", 10s);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(display_.run({"xdotool", "windowclose", *window}).has_value());
    EXPECT_EQ(probe.read_line(30s), "closed");
    EXPECT_EQ(probe.wait(30s), 0) << probe.error_output();
  }

  kv::test::virtual_display display_{1366, 768};
  report_log reports_;
  kv::test::test_server server_{[this](kv::http::response& w, kv::http::request& r) {
    if (r.path == "/report") {
      reports_.add(r.raw_query);
      w.write(204, "");
      return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write(200, kStoragePage);
  }};
  kv::test::temp_dir directory_{"kv-shell-profile"};
  std::string profile_;
};

TEST_F(ShellWindow, OpensCentredWithTitleMinimumSizeAndIconAndEndsWhenClosed) {
  kv::test::child probe(probe_argv(page_url(), {"DISPLAY=" + display_.name()}));
  EXPECT_EQ(probe.read_line(60s).value_or("").rfind("runtime ", 0), 0u);
  EXPECT_EQ(probe.read_line(60s), "screen 1366 768");
  ASSERT_TRUE(wait_created(probe)) << probe.error_output();
  std::optional<std::string> window = loaded_window();
  ASSERT_TRUE(window.has_value()) << probe.error_output();

  // No window manager runs on this display, so the outer size is the window's own.
  std::optional<std::string> geometry = display_.run({"xdotool", "getwindowgeometry", *window});
  ASSERT_TRUE(geometry.has_value());
  EXPECT_NE(geometry->find("Position: 45,45"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("Geometry: 1276x678"), std::string::npos) << *geometry;

  std::optional<std::string> hints = display_.run({"xprop", "-id", *window, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints.has_value());
  EXPECT_NE(hints->find("minimum size: 640 by 480"), std::string::npos) << *hints;

  // The project's icon: 256 x 256 ARGB values after the size; the К's stem is gold.
  std::optional<std::string> icon =
      display_.run({"xprop", "-len", "1000000", "-id", *window, "32c", "_NET_WM_ICON"});
  ASSERT_TRUE(icon.has_value());
  std::vector<unsigned long> values;
  std::string numbers = icon->substr(icon->find('=') + 1);
  for (std::size_t at = 0; at < numbers.size();) {
    std::size_t used = 0;
    values.push_back(std::stoul(numbers.substr(at), &used));
    at += used;
    at = numbers.find_first_of("0123456789", at);
  }
  ASSERT_GE(values.size(), 2u + 256 * 256);
  EXPECT_EQ(values[0], 256u);
  EXPECT_EQ(values[1], 256u);
  EXPECT_EQ(values[2 + 120 * 256 + 90], 0xfff2c14eu);

  close_window(probe);
}

TEST_F(ShellWindow, KeyboardFocusGoesIntoTheBrowserViewOnActivation) {
  kv::test::child probe(probe_argv(page_url(), {"DISPLAY=" + display_.name()}));
  ASSERT_TRUE(wait_created(probe)) << probe.error_output();
  std::optional<std::string> window = loaded_window();
  ASSERT_TRUE(window.has_value()) << probe.error_output();

  ASSERT_TRUE(display_.run({"xdotool", "windowfocus", "--sync", *window}).has_value());
  std::optional<std::string> key;
  for (int attempt = 0; attempt < 10 && !key; ++attempt) {
    ASSERT_TRUE(display_.run({"xdotool", "type", "--window", *window, "q"}).has_value());
    key = reports_.wait_for("key=q", 1s);
  }
  EXPECT_TRUE(key.has_value()) << "no key reached the page";

  close_window(probe);
}

TEST_F(ShellWindow, KeepsLocalStorageBetweenRunsAndNavigatesWithTheFragment) {
  const std::string fragment = "#7-" + std::string(48, 'a');
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    reports_.clear();
    kv::test::child probe(probe_argv(page_url(fragment), {"DISPLAY=" + display_.name()}));
    ASSERT_TRUE(wait_created(probe)) << probe.error_output();
    std::optional<std::string> report = reports_.wait_for("runs=", 60s);
    ASSERT_TRUE(report.has_value()) << "the page did not load: " << probe.error_output();
    EXPECT_EQ(*report, "runs=" + std::to_string(run) + "&hash=" + fragment.substr(1));
    close_window(probe);
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(profile_) / "Local Storage"));
}

// The numbers of an xprop line "NAME(CARDINAL) = a, b, c, d".
std::vector<int> cardinals(const std::string& line) {
  std::vector<int> values;
  std::size_t at = line.find('=');
  while (at != std::string::npos &&
         (at = line.find_first_of("0123456789", at)) != std::string::npos) {
    std::size_t used = 0;
    values.push_back(std::stoi(line.substr(at), &used));
    at += used;
  }
  return values;
}

// Under a window manager that frames the window, the outer size (frame included) is the one
// asked for and the frame is centred, once the frame's extent is known.
TEST_F(ShellWindow, IsCentredWithItsFrameUnderAWindowManager) {
  kv::test::child manager({"openbox", "--sm-disable"}, {"DISPLAY=" + display_.name()});
  bool managed = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !managed && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    std::optional<std::string> check = display_.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    managed = check && check->find("window id") != std::string::npos;
  }
  ASSERT_TRUE(managed) << "openbox did not start: " << manager.error_output();

  kv::test::child probe(probe_argv(page_url(), {"DISPLAY=" + display_.name()}));
  ASSERT_TRUE(wait_created(probe)) << probe.error_output();
  std::optional<std::string> window = loaded_window();
  ASSERT_TRUE(window.has_value()) << probe.error_output();

  // The frame's extent (left, right, top, bottom) and the client area's place and size.
  std::vector<int> extents;
  std::vector<int> client;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    std::optional<std::string> frame =
        display_.run({"xprop", "-id", *window, "_NET_FRAME_EXTENTS"});
    std::optional<std::string> shape = display_.run({"xwininfo", "-id", *window});
    if (!frame || !shape) continue;
    extents = cardinals(*frame);
    int x = 0, y = 0, width = 0, height = 0;
    if (!RE2::PartialMatch(*shape, R"(Absolute upper-left X:\s+(-?\d+))", &x) ||
        !RE2::PartialMatch(*shape, R"(Absolute upper-left Y:\s+(-?\d+))", &y) ||
        !RE2::PartialMatch(*shape, R"(Width:\s+(\d+))", &width) ||
        !RE2::PartialMatch(*shape, R"(Height:\s+(\d+))", &height)) {
      continue;
    }
    client = {x, y, width, height};
    // Placed again once the frame is known: the outer size is the one asked for.
    if (extents.size() == 4 && extents[0] + extents[1] + width == 1276 &&
        extents[2] + extents[3] + height == 678) {
      break;
    }
  }
  ASSERT_EQ(extents.size(), 4u) << "no frame";
  ASSERT_EQ(client.size(), 4u);
  EXPECT_GT(extents[2], 0) << "the window manager gave no title bar";
  EXPECT_EQ(extents[0] + extents[1] + client[2], 1276);
  EXPECT_EQ(extents[2] + extents[3] + client[3], 678);
  EXPECT_EQ(client[0] - extents[0], 45) << "the frame's left edge";
  EXPECT_EQ(client[1] - extents[2], 45) << "the frame's top edge";

  close_window(probe);
}

// Developer mode is off: a remote-debugging port asked for through Qt WebEngine's variables is
// never opened.
TEST_F(ShellWindow, OpensNoRemoteDebuggingPortAskedForInTheEnvironment) {
  // A port free a moment ago, and the one after it.
  std::optional<kv::platform::native_socket> probe_socket = kv::platform::listen_loopback(0);
  ASSERT_TRUE(probe_socket.has_value());
  std::uint16_t port = kv::platform::local_port(*probe_socket);
  kv::platform::close_socket(*probe_socket);
  std::string flags = "--remote-debugging-port=" + std::to_string(port);
  kv::test::child probe(
      probe_argv(page_url(), {"DISPLAY=" + display_.name(), "QTWEBENGINE_CHROMIUM_FLAGS=" + flags,
                              "QTWEBENGINE_REMOTE_DEBUGGING=" + std::to_string(port + 1)}));
  ASSERT_TRUE(wait_created(probe)) << probe.error_output();
  ASSERT_TRUE(loaded_window().has_value()) << probe.error_output();
  for (std::uint16_t asked : {port, static_cast<std::uint16_t>(port + 1)}) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(kv::test::connect_loopback(socket, asked)) << "port " << asked << " is open";
    ::close(socket);
  }
  close_window(probe);
}

// `count` ports free a moment ago.
std::vector<std::uint16_t> free_ports(int count) {
  std::vector<kv::platform::native_socket> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    std::optional<kv::platform::native_socket> socket = kv::platform::listen_loopback(0);
    if (!socket) break;
    held.push_back(*socket);
    ports.push_back(kv::platform::local_port(*socket));
  }
  for (kv::platform::native_socket socket : held) kv::platform::close_socket(socket);
  return ports;
}

// The local addresses (hex, as /proc/net/tcp writes them) of the listening sockets on `port`.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  std::vector<std::string> found;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[5];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == wanted)
      found.push_back(local.substr(0, local.find(':')));
  }
  return found;
}

// A development build's launcher asks for the DevTools endpoint: it opens on 127.0.0.1 at that
// port only, while the ports the environment asks for through Qt WebEngine's variables stay
// closed.
TEST_F(ShellWindow, OpensTheDevToolsEndpointItIsGivenOnLoopbackOnly) {
  std::vector<std::uint16_t> ports = free_ports(3);
  ASSERT_EQ(ports.size(), 3u);
  kv::test::child probe(
      probe_argv(page_url(),
                 {"DISPLAY=" + display_.name(),
                  "QTWEBENGINE_CHROMIUM_FLAGS=--remote-debugging-port=" + std::to_string(ports[0]),
                  "QTWEBENGINE_REMOTE_DEBUGGING=0.0.0.0:" + std::to_string(ports[1])},
                 ports[2]));
  ASSERT_TRUE(wait_created(probe)) << probe.error_output();
  ASSERT_TRUE(loaded_window().has_value()) << probe.error_output();
  auto version = kv::test::send(ports[2], "GET", "/json/version");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->status, 200);
  EXPECT_NE(version->body.find("\"Protocol-Version\""), std::string::npos) << version->body;
  EXPECT_EQ(listening_addresses(ports[2]), std::vector<std::string>{"0100007F"});
  for (std::uint16_t asked : {ports[0], ports[1]}) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(kv::test::connect_loopback(socket, asked)) << "port " << asked << " is open";
    ::close(socket);
  }
  close_window(probe);
}

// The pids of the renderer processes under `ancestor`. Chromium's zygote forks them without a
// new command line, so they are the browser engine's processes whose parent is one of its own.
std::vector<int> renderers_of(int ancestor) {
  auto engine = [](int pid) {
    return kv::test::command_line_of(pid).find("QtWebEngineProcess") != std::string::npos;
  };
  std::vector<int> found;
  for (int pid : kv::test::process_ids()) {
    int parent = kv::test::parent_of(pid);
    if (!engine(pid) || !engine(parent)) continue;
    for (int above = kv::test::parent_of(parent); above > 1; above = kv::test::parent_of(above)) {
      if (above == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Kills the renderers under `probe`; false when there were none.
bool kill_renderers(int probe) {
  std::vector<int> renderers;
  for (int attempt = 0; attempt < 50 && renderers.empty(); ++attempt) {
    renderers = renderers_of(probe);
    if (renderers.empty()) std::this_thread::sleep_for(100ms);
  }
  for (int pid : renderers) ::kill(pid, SIGKILL);
  return !renderers.empty();
}

TEST_F(ShellWindow, ReloadsThePageWhenItsRendererDiesAndGivesUpAfterThreeTimes) {
  kv::test::child probe(probe_argv(page_url(), {"DISPLAY=" + display_.name()}));
  ASSERT_TRUE(wait_created(probe)) << probe.error_output();
  ASSERT_TRUE(reports_.wait_for("runs=1", 60s)) << probe.error_output();
  for (int run = 2; run <= 4; ++run) {
    SCOPED_TRACE("renderer killed " + std::to_string(run - 1) + " times");
    ASSERT_TRUE(kill_renderers(probe.pid()));
    EXPECT_TRUE(reports_.wait_for("runs=" + std::to_string(run), 60s)) << probe.error_output();
  }
  ASSERT_TRUE(kill_renderers(probe.pid()));
  EXPECT_EQ(probe.read_line(30s), "view lost");
  EXPECT_EQ(probe.wait(30s), 0);
  std::string log = probe.error_output();
  std::size_t killed = 0;
  for (std::size_t at = log.find("browser view: render process killed"); at != std::string::npos;
       at = log.find("browser view: render process killed", at + 1)) {
    ++killed;
  }
  EXPECT_EQ(killed, 4u) << log;
  std::size_t reloaded = 0;
  for (std::size_t at = log.find("browser view: page reloaded"); at != std::string::npos;
       at = log.find("browser view: page reloaded", at + 1)) {
    ++reloaded;
  }
  EXPECT_EQ(reloaded, 3u) << log;
}

TEST_F(ShellWindow, CreationFailsWithoutAUsableDisplayInsteadOfAborting) {
  // A display number nobody serves.
  int unused = 900;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const std::vector<std::vector<std::string>> displays = {
      {},
      {"DISPLAY=:" + std::to_string(unused)},
      {"DISPLAY="},
      {"QT_QPA_PLATFORM=xcb"},
  };
  for (const std::vector<std::string>& display : displays) {
    SCOPED_TRACE(display.empty() ? "no DISPLAY" : display.front());
    kv::test::child probe(probe_argv(page_url(), display));
    EXPECT_EQ(probe.read_line(30s).value_or("").rfind("runtime ", 0), 0u);
    EXPECT_EQ(probe.read_line(30s), "screen 0 0");
    EXPECT_EQ(probe.read_line(30s), "create failed");
    EXPECT_EQ(probe.wait(30s), 4) << probe.error_output();
  }
}

}  // namespace
