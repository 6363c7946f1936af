// The stand-in launch service: what it answers, when it ends, the channel file, and the real
// program over loopback.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "interface.h"
#include "lifetime.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kv::launch_service::answer;
using kv::launch_service::interface_settings;
using kv::launch_service::reply;
using kv::launch_service::request;

// The interface URL as the launcher accepts it.
const char kInterfaceUrlPattern[] =
    "^http://127[.]0[.]0[.]1:[1-9][0-9]{0,4}/[a-f0-9]{32}/(#[0-9]{1,5}-[0-9a-f]{48})?$";

const interface_settings kSettings{41234, std::string(32, 'c'), std::string(48, 'e'), 5};
const std::string kHost = "127.0.0.1:41234";
const std::string kBase = "/" + std::string(32, 'c') + "/";

TEST(LaunchInterface, ServesThePageOnlyUnderItsPathAndHost) {
  struct item {
    std::string method, target, host;
    int status;
    std::string content_type;
    bool contact;
  };
  const std::vector<item> cases = {
      {"GET", kBase, kHost, 200, "text/html; charset=utf-8", true},
      {"GET", kBase + "app.css", kHost, 200, "text/css; charset=utf-8", true},
      {"GET", kBase + "app.js", kHost, 200, "text/javascript; charset=utf-8", true},
      {"GET", kBase + "icon.png", kHost, 200, "image/png", true},
      {"GET", kBase + "alive?" + std::string(48, 'e'), kHost, 204, "", true},
      // Without the path token, or with another, nothing is there.
      {"GET", "/", kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", "/app.js", kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", "/" + std::string(32, 'd') + "/", kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", "/" + std::string(32, 'C') + "/", kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", "/" + std::string(32, 'c'), kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", "/" + std::string(31, 'c') + "/", kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", "/x" + kBase, kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", kBase + "../" + kBase, kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", kBase + "index.html", kHost, 404, "text/plain; charset=utf-8", false},
      // A report needs the fragment's key.
      {"GET", kBase + "alive", kHost, 404, "text/plain; charset=utf-8", false},
      {"GET", kBase + "alive?" + std::string(48, 'f'), kHost, 404, "text/plain; charset=utf-8",
       false},
      {"GET", kBase + "alive?" + std::string(47, 'e'), kHost, 404, "text/plain; charset=utf-8",
       false},
      // Another Host (a rebound name, another port) or another method.
      {"GET", kBase, "localhost:41234", 404, "text/plain; charset=utf-8", false},
      {"GET", kBase, "127.0.0.1:39765", 404, "text/plain; charset=utf-8", false},
      {"GET", kBase, "", 404, "text/plain; charset=utf-8", false},
      {"POST", kBase, kHost, 404, "text/plain; charset=utf-8", false},
      {"get", kBase, kHost, 404, "text/plain; charset=utf-8", false},
  };
  for (const item& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    reply got = answer(kSettings, request{c.method, c.target, c.host});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, c.content_type);
    EXPECT_EQ(got.page_contact, c.contact);
  }
}

TEST(LaunchInterface, PageShowsBothWorldsAndEveryApp) {
  reply page = answer(kSettings, request{"GET", kBase, kHost});
  for (const char* text : {"Тальмар", "Ирвена", "Друзья", "Боевой пропуск", "Госуслуги", "Рейтинг",
                           "app.js", "app.css"}) {
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  }
  reply script = answer(kSettings, request{"GET", kBase + "app.js", kHost});
  for (const char* text :
       {"http://127.0.0.1:39765", "kvjoin1", "kvjoin2", "exitWide", "Подключение к миру "}) {
    EXPECT_NE(script.body.find(text), std::string::npos) << text;
  }
  reply icon = answer(kSettings, request{"GET", kBase + "icon.png", kHost});
  EXPECT_EQ(icon.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(LaunchInterface, UrlIsWhatTheLauncherAccepts) {
  for (int round = 0; round < 20; ++round) {
    std::optional<std::string> token = kv::launch_service::random_hex(16);
    std::optional<std::string> key = kv::launch_service::random_hex(24);
    ASSERT_TRUE(token && key);
    interface_settings settings{static_cast<std::uint16_t>(1 + round * 3000), *token, *key, 5};
    std::string url = kv::launch_service::interface_url(settings);
    EXPECT_TRUE(RE2::FullMatch(url, kInterfaceUrlPattern)) << url;
  }
  EXPECT_EQ(kv::launch_service::interface_url(kSettings),
            "http://127.0.0.1:41234/" + std::string(32, 'c') + "/#5-" + std::string(48, 'e'));
}

TEST(LaunchInterface, RandomHexIsFreshEachTime) {
  std::optional<std::string> first = kv::launch_service::random_hex(16);
  std::optional<std::string> second = kv::launch_service::random_hex(16);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(RE2::FullMatch(*first, "[0-9a-f]{32}")) << *first;
  EXPECT_NE(*first, *second);
}

TEST(LaunchLifetime, EndsWithoutAPageOrAfterThePageHasGoneQuiet) {
  using kv::launch_service::clock;
  const clock::time_point start{};
  const kv::launch_service::lifetime_limits limits;  // 120 s without a page, 30 s idle
  struct item {
    std::optional<clock::duration> contact;  // after start
    clock::duration now;                     // after start
    bool ends;
  };
  const std::vector<item> cases = {
      {std::nullopt, 0s, false},
      {std::nullopt, 119s, false},
      {std::nullopt, 120s, true},
      {5s, 34s, false},
      {5s, 35s, true},
      {100s, 125s, false},  // a page seen late keeps it past the first limit
      {100s, 130s, true},
  };
  for (const item& c : cases) {
    kv::launch_service::lifetime life{start, std::nullopt};
    if (c.contact) life.last_contact = start + *c.contact;
    EXPECT_EQ(kv::launch_service::should_end(life, limits, start + c.now), c.ends)
        << "contact " << (c.contact ? c.contact->count() : -1) << " now " << c.now.count();
  }
}

TEST(LaunchChannel, WritesTheWholeContentInOneStep) {
  kv::test::temp_dir directory("kv-launch-service");
  ASSERT_TRUE(directory.created());
  std::filesystem::path root = directory.path();
  std::filesystem::path channel = root / "window";
  ASSERT_TRUE(kv::launch_service::write_in_one_step(channel, "first content, longer"));
  ASSERT_TRUE(kv::launch_service::write_in_one_step(channel, "second"));
  EXPECT_EQ(kv::test::read_file(channel.string()), "second");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"window"});

  EXPECT_FALSE(kv::launch_service::write_in_one_step(root / "missing" / "window", "x"));
  EXPECT_FALSE(std::filesystem::exists(root / "missing"));
}

// The real program, started as the launcher starts it (with shortened times).
class LaunchService : public ::testing::Test {
 protected:
  // `settings` are env(1) arguments placed before the program.
  void start(std::vector<std::string> options, bool with_channel = true,
             std::vector<std::string> settings = {}) {
    std::vector<std::string> argv{"env", "-u", "KV_WINDOW_CHANNEL", "-u", "KV_STANDIN_SERVICE"};
    if (with_channel) argv.push_back("KV_WINDOW_CHANNEL=" + channel_.string());
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(KV_LAUNCH_SERVICE_PATH);
    argv.insert(argv.end(), options.begin(), options.end());
    service_.emplace(argv);
  }

  // The channel file's content once it is there, as the launcher polls for it.
  std::string wait_for_url() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(channel_)) return kv::test::read_file(channel_.string());
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  struct parsed_url {
    std::uint16_t port = 0;
    std::string path;
    std::string key;
  };
  static parsed_url parse(const std::string& url) {
    parsed_url parts;
    int port = 0;
    RE2::FullMatch(url, R"(http://127\.0\.0\.1:([0-9]+)(/[0-9a-f]{32}/)#[0-9]+-([0-9a-f]{48}))",
                   &port, &parts.path, &parts.key);
    parts.port = static_cast<std::uint16_t>(port);
    return parts;
  }

  static std::optional<kv::test::http_reply> get(const parsed_url& url, const std::string& target) {
    return kv::test::send(url.port, "GET", target,
                          {{"Host", "127.0.0.1:" + std::to_string(url.port)}});
  }

  kv::test::temp_dir directory_{"kv-launch-service"};
  std::filesystem::path channel_ = std::filesystem::path(directory_.path()) / "window";
  std::optional<kv::test::child> service_;
};

TEST_F(LaunchService, WritesItsUrlAndServesThePageWithItsPolicy) {
  start({});
  std::string url = wait_for_url();
  EXPECT_TRUE(RE2::FullMatch(url, kInterfaceUrlPattern)) << url;
  parsed_url parts = parse(url);
  ASSERT_NE(parts.port, 0);

  std::optional<kv::test::http_reply> page = get(parts, parts.path);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Тальмар"), std::string::npos);
  EXPECT_EQ(page->headers.value("Content-Security-Policy"), kv::launch_service::kPagePolicy);
  EXPECT_EQ(page->headers.value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->headers.value("X-Content-Type-Options"), "nosniff");

  for (const std::string& target : {std::string("/"), std::string("/app.js"),
                                    "/" + std::string(32, '0') + "/", parts.path + "alive"}) {
    std::optional<kv::test::http_reply> refused = get(parts, target);
    ASSERT_TRUE(refused.has_value()) << target;
    EXPECT_EQ(refused->status, 404) << target;
  }
  EXPECT_EQ(get(parts, parts.path + "alive?" + parts.key)->status, 204);
  // The page's own Host only.
  std::optional<kv::test::http_reply> rebound =
      kv::test::send(parts.port, "GET", parts.path, {{"Host", "kavrona.example"}});
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(rebound->status, 404);
  EXPECT_TRUE(service_->running());
}

TEST_F(LaunchService, EndsByItselfWhenNoPageComes) {
  start({"--no-page-seconds", "2"});
  ASSERT_FALSE(wait_for_url().empty());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->wait(15s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(LaunchService, LivesWhileThePageReportsAndEndsAfterItStops) {
  start({"--idle-seconds", "2", "--no-page-seconds", "2"});
  parsed_url parts = parse(wait_for_url());
  ASSERT_NE(parts.port, 0);
  // Reports every half second for twice the idle limit keep it running.
  for (int i = 0; i < 8; ++i) {
    std::optional<kv::test::http_reply> report = get(parts, parts.path + "alive?" + parts.key);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->status, 204);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(service_->running());
  // A report with a wrong key is no sign of the page.
  for (int i = 0; i < 6 && service_->running(); ++i) {
    get(parts, parts.path + "alive?" + std::string(48, '0'));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(service_->wait(15s), 0);
}

// The launcher's handshake time-out is reached with a service that never writes the channel
// file; only the exact mode does that, and the service still ends by itself.
TEST_F(LaunchService, WritesNoChannelFileOnlyInTheNoChannelMode) {
  struct case_row {
    const char* mode;
    bool writes;
  };
  for (const case_row& row : {case_row{"no-channel", false}, case_row{"", true},
                              case_row{"no-channel-", true}, case_row{"NO-CHANNEL", true}}) {
    SCOPED_TRACE(row.mode);
    std::filesystem::remove(channel_);
    start({"--no-page-seconds", "2"}, true, {std::string("KV_STANDIN_SERVICE=") + row.mode});
    EXPECT_EQ(service_->wait(15s), 0);
    EXPECT_EQ(std::filesystem::exists(channel_), row.writes);
  }
}

TEST_F(LaunchService, RefusesToStartWithoutAChannelOrWithUnknownOptions) {
  start({}, false);
  EXPECT_EQ(service_->wait(10s), 1);
  start({"--forever"});
  EXPECT_EQ(service_->wait(10s), 2);
  start({"--idle-seconds", "0"});
  EXPECT_EQ(service_->wait(10s), 2);
  EXPECT_FALSE(std::filesystem::exists(channel_));
}

}  // namespace
