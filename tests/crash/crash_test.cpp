// The crash reports on the Linux host: a child process that installs the handler, opens the log
// and then dies of a fatal signal leaves the crash line and a backtrace in launcher.log, and still
// dies of that signal.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crash.h"
#include "platform/log.h"
#include "support/temp_dir.h"

namespace {

struct fatal_case {
  const char* name;
  int signal;
  void (*die)();
  const char* line;  // the crash line after the log's line start
};

void write_through_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void abort_now() {
  std::abort();
}

std::string today_utc() {
  time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

TEST(CrashReport, FatalSignalLeavesItsLineAndABacktraceInTheLog) {
  const std::vector<fatal_case> cases = {
      {"null write", SIGSEGV, write_through_null,
       R"(crash: signal 11 \(SIGSEGV\) at crash_test\+0x[0-9a-f]+, address 0x0; backtrace:)"},
      {"abort", SIGABRT, abort_now,
       R"(crash: signal 6 \(SIGABRT\) at [^ /]+\+0x[0-9a-f]+; backtrace:)"},
  };
  for (const fatal_case& item : cases) {
    SCOPED_TRACE(item.name);
    kv::test::temp_dir directory("kv-crash");
    ASSERT_TRUE(directory.created());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kv::platform::prepare_crash_reports();
      if (!kv::log::open(directory.path())) _exit(90);
      kv::log::info("before the crash");
      item.die();
      _exit(91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), item.signal);

    std::ifstream file(directory.path() + "/launcher.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("before the crash"), std::string::npos) << lines[0];
    std::string start = today_utc() + R"(T\d\d:\d\d:\d\d\.\d{3}\+00:00 \[error\] \[\d+\] )";
    EXPECT_TRUE(RE2::FullMatch(lines[1], start + item.line)) << lines[1];
    // backtrace_symbols_fd's frames, "<file>(<symbol>+<offset>) [<address>]", our own among them.
    std::size_t ours = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      EXPECT_TRUE(RE2::PartialMatch(lines[i], R"(\[0x[0-9a-f]+\]$)")) << lines[i];
      if (lines[i].find("crash_test") != std::string::npos) ++ours;
    }
    EXPECT_GE(ours, 2u) << "frames of the test program";
  }
}

}  // namespace
