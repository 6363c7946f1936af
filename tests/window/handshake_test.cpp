#include "window/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/faulty_system.h"
#include "support/temp_dir.h"

namespace kv::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string kPath = "0123456789abcdef0123456789abcdef";
const std::string kFragment =
    "#12345-" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef");
const std::string kBare = "http://127.0.0.1:49152/" + kPath + "/";
const std::string kWithFragment = kBare + kFragment;

TEST(InterfaceUrl, PatternCases) {
  struct case_row {
    std::string content;
    bool matches;
  };
  std::string upper_path = kPath;
  upper_path[10] = 'A';
  std::string upper_fragment = kWithFragment;
  upper_fragment.back() = 'F';
  const case_row rows[] = {
      {kBare, true},
      {kWithFragment, true},
      {"http://127.0.0.1:1/" + kPath + "/", true},
      {"http://127.0.0.1:99999/" + kPath + "/", true},  // five digits, no range check
      {"http://127.0.0.1:9/" + kPath + "/#0-" + std::string(48, 'a'), true},
      {kBare + "\n", false},
      {kWithFragment + "\n", false},
      {kBare + "\r\n", false},
      {" " + kBare, false},
      {kBare + " ", false},
      {"\t" + kWithFragment, false},
      {"http://127.0.0.1:0/" + kPath + "/", false},
      {"http://127.0.0.1:08080/" + kPath + "/", false},
      {"http://127.0.0.1:100000/" + kPath + "/", false},
      {"http://127.0.0.1:/" + kPath + "/", false},
      {"http://127.0.0.1:49152/" + upper_path + "/", false},
      {upper_fragment, false},
      {"http://127.0.0.1:49152/" + kPath.substr(1) + "/", false},
      {"http://127.0.0.1:49152/" + kPath + "0/", false},
      {"http://127.0.0.1:49152/" + kPath, false},
      {kBare + "#", false},
      {kBare + "#123456-" + std::string(48, 'a'), false},
      {kBare + "#-" + std::string(48, 'a'), false},
      {kBare + "#1-" + std::string(47, 'a'), false},
      {kBare + "#1-" + std::string(49, 'a'), false},
      {kBare + "x", false},
      {"https://127.0.0.1:49152/" + kPath + "/", false},
      {"http://127x0.0.1:49152/" + kPath + "/", false},
      {"http://127.0.0.2:49152/" + kPath + "/", false},
      {"http://localhost:49152/" + kPath + "/", false},
      {kBare + "\n" + kBare, false},
      {kBare + std::string(1, '\0'), false},
      {"", false},
  };
  for (const case_row& row : rows) {
    EXPECT_EQ(is_interface_url(row.content), row.matches) << "content: [" << row.content << "]";
  }
}

TEST(ExitSignal, StaysRaisedOnceRaised) {
  exit_signal signal;
  EXPECT_FALSE(signal.wait_for(10ms));
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    signal.raise();
  });
  auto begin = clock_type::now();
  EXPECT_TRUE(signal.wait_for(10s));
  EXPECT_LT(clock_type::now() - begin, 5s) << "woken by the raise, not by the time-out";
  raiser.join();
  EXPECT_TRUE(signal.wait_for(0ms));
  EXPECT_TRUE(signal.wait_for(10ms));
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
    channel_ = root_ + "/window";
  }

  platform::system& os_ = platform::real_system();
  test::temp_dir directory_{"kv-handshake"};
  std::string root_;
  std::string channel_;
};

TEST_F(Handshake, TakesAMatchingContentWithOrWithoutFragmentAndDeletesTheFile) {
  for (const std::string& url : {kBare, kWithFragment}) {
    test::write_file(channel_, url);
    exit_signal exited;
    handshake_result result = handshake(channel_, exited, os_, {5s, 20ms});
    EXPECT_EQ(result.outcome, handshake_outcome::url);
    EXPECT_EQ(result.url, url);
    EXPECT_FALSE(fs::exists(channel_));
  }
}

// The channel file is read and deleted through the system the handshake is given: a read it
// refuses is a poll that found nothing yet.
TEST_F(Handshake, ReadsAndDeletesTheChannelThroughTheSystemItIsGiven) {
  test::write_file(channel_, kBare);
  test::faulty_system os;
  os.fail(platform::operation::open_for_reading, 1, std::errc::permission_denied);
  exit_signal exited;
  handshake_result result = handshake(channel_, exited, os, {5s, 20ms});
  EXPECT_EQ(result.outcome, handshake_outcome::url);
  EXPECT_EQ(result.url, kBare);
  EXPECT_EQ(os.calls(platform::operation::open_for_reading), 2);
  EXPECT_EQ(os.paths(platform::operation::remove_file), std::vector<std::string>{channel_});
  EXPECT_FALSE(fs::exists(channel_));
}

TEST_F(Handshake, ACompleteContentIsTakenAlthoughTheServiceHasAlreadyEnded) {
  test::write_file(channel_, kWithFragment);
  exit_signal exited;
  exited.raise();
  handshake_result result = handshake(channel_, exited, os_, {5s, 20ms});
  EXPECT_EQ(result.outcome, handshake_outcome::url);
  EXPECT_EQ(result.url, kWithFragment);
}

TEST_F(Handshake, ContentWrittenInPiecesIsReadAgainUntilItMatches) {
  exit_signal exited;
  std::thread writer([&] {
    // No file yet, then two unfinished prefixes of the URL, then the whole URL.
    std::this_thread::sleep_for(100ms);
    std::ofstream file(channel_, std::ios::binary);
    file << kWithFragment.substr(0, 30) << std::flush;
    std::this_thread::sleep_for(150ms);
    file << kWithFragment.substr(30, 40) << std::flush;
    std::this_thread::sleep_for(150ms);
    file << kWithFragment.substr(70) << std::flush;
  });
  handshake_result result = handshake(channel_, exited, os_, {10s, 20ms});
  writer.join();
  EXPECT_EQ(result.outcome, handshake_outcome::url);
  EXPECT_EQ(result.url, kWithFragment);
}

TEST_F(Handshake, AContentThatNeverMatchesTimesOut) {
  for (const std::string& content : {kBare + "\n", " " + kBare + " ", std::string("pending")}) {
    test::write_file(channel_, content);
    exit_signal exited;
    auto begin = clock_type::now();
    handshake_result result = handshake(channel_, exited, os_, {400ms, 50ms});
    auto took = clock_type::now() - begin;
    EXPECT_EQ(result.outcome, handshake_outcome::timed_out) << content;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(fs::exists(channel_)) << "an unmatched file is left alone";
  }
  fs::remove(channel_);
  exit_signal exited;
  EXPECT_EQ(handshake(channel_, exited, os_, {300ms, 50ms}).outcome, handshake_outcome::timed_out);
}

// Starts a real process and watches it the way the window host does.
std::shared_ptr<exit_signal> start_watched(const platform::process_command& command) {
  auto started = platform::start_process(command);
  EXPECT_TRUE(started);
  auto exited = std::make_shared<exit_signal>();
  if (started) {
    std::thread([process = *started, exited] {
      platform::wait_for_exit(process);
      exited->raise();
    }).detach();
  }
  return exited;
}

TEST_F(Handshake, AServiceThatEndsWithoutWritingIsReportedAsEnded) {
  auto exited = start_watched({"/bin/true", {}, root_, {}});
  handshake_result result = handshake(channel_, *exited, os_, {20s, 100ms});
  EXPECT_EQ(result.outcome, handshake_outcome::service_ended);
}

TEST_F(Handshake, AServiceThatWritesAndEndsDuringAWaitIsReportedAsEnded) {
  // The first read finds nothing; the service writes a matching URL and ends during the long
  // wait that follows. The end wins over the URL, and it is noticed when it happens.
  std::string script = "sleep 0.3; printf %s '" + kWithFragment + "' > '" + channel_ + "'";
  auto begin = clock_type::now();
  auto exited = start_watched({"/bin/sh", {"-c", script}, root_, {}});
  handshake_result result = handshake(channel_, *exited, os_, {30s, 4s});
  EXPECT_EQ(result.outcome, handshake_outcome::service_ended);
  EXPECT_LT(clock_type::now() - begin, 3s) << "the wait is cut short by the end";
  EXPECT_EQ(test::read_file(channel_), kWithFragment) << "the URL was there, but is not taken";
}

TEST_F(Handshake, AServiceThatWritesAndKeepsRunningIsTaken) {
  std::string script = "sleep 0.2; printf %s '" + kBare + "' > '" + channel_ + ".tmp'; mv '" +
                       channel_ + ".tmp' '" + channel_ + "'; sleep 2";
  auto exited = start_watched({"/bin/sh", {"-c", script}, root_, {}});
  handshake_result result = handshake(channel_, *exited, os_, {20s, 50ms});
  EXPECT_EQ(result.outcome, handshake_outcome::url);
  EXPECT_EQ(result.url, kBare);
  EXPECT_FALSE(fs::exists(channel_));
}

// The system's request to end, seen before a read: nothing more is read, so a URL that is there
// by then is not taken, and the wait is not kept to its deadline.
TEST_F(Handshake, AnEndRequestedByTheSystemEndsItBeforeTheNextRead) {
  struct case_row {
    const char* name;
    int asked_before_end;  // how many times the request is asked for before it is there
    bool url_written;
  };
  for (const case_row& row : {case_row{"at once, with a URL waiting", 0, true},
                              case_row{"during the waits, with no URL", 3, false}}) {
    SCOPED_TRACE(row.name);
    if (row.url_written) {
      test::write_file(channel_, kBare);
    } else {
      fs::remove(channel_);
    }
    exit_signal exited;
    int asked = 0;
    handshake_result result = handshake(channel_, exited, os_, {30s, 20ms},
                                        [&] { return asked++ >= row.asked_before_end; });
    EXPECT_EQ(result.outcome, handshake_outcome::end_requested);
    EXPECT_EQ(asked, row.asked_before_end + 1);
    EXPECT_EQ(result.url, "");
    EXPECT_EQ(fs::exists(channel_), row.url_written) << "a URL found then is left alone";
  }
}

}  // namespace
}  // namespace kv::window
