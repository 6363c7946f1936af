// The diagnostics log: its file, line format, early lines, rotation at the size bound, a folder
// it cannot use, and the texts it is given in place of secrets. The log is one per process, so
// each case runs in a child process of its own.
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace kv::log {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

// Runs `body` in a fresh process and reports whether it ended with status 0 (it returns false to
// report a failure).
bool in_fresh_process(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// ISO 8601 local time with milliseconds and offset, level, thread id, text.
const RE2 kLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[(info|warning|error)\] \[(\d+)\] (.*))");

TEST(Log, WritesOneLinePerEventWithTimeLevelAndThread) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  ASSERT_TRUE(in_fresh_process([&] {
    if (!open(directory.path())) return false;
    info("первая строка");
    warning("second");
    error("third");
    return true;
  }));
  std::vector<std::string> lines = lines_of(test::read_file(directory.path() + "/launcher.log"));
  struct expected {
    const char* level;
    const char* text;
  };
  const expected table[] = {{"info", "первая строка"}, {"warning", "second"}, {"error", "third"}};
  ASSERT_EQ(lines.size(), std::size(table));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string level, thread, text;
    ASSERT_TRUE(RE2::FullMatch(lines[i], kLine, &level, &thread, &text)) << lines[i];
    EXPECT_EQ(level, table[i].level);
    EXPECT_EQ(text, table[i].text);
  }
}

TEST(Log, FileIsOwnerOnly) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  ASSERT_TRUE(in_fresh_process([&] {
    ::umask(022);
    return open(directory.path());
  }));
  struct stat status {};
  ASSERT_EQ(::stat((directory.path() + "/launcher.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(Log, LinesFromBeforeTheFileWasOpenComeFirstInOrder) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  ASSERT_TRUE(in_fresh_process([&] {
    info("version");
    info("guard");
    // A folder that cannot be used keeps the early lines for the next one.
    if (open(directory.path() + "/missing")) return false;
    info("cache");
    if (!open(directory.path())) return false;
    info("after");
    return true;
  }));
  std::vector<std::string> texts;
  for (const std::string& line : lines_of(test::read_file(directory.path() + "/launcher.log"))) {
    std::string text;
    EXPECT_TRUE(RE2::FullMatch(line, kLine, nullptr, nullptr, &text)) << line;
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"version", "guard", "cache", "after"}));
}

TEST(Log, AFolderItCannotUseChangesNothing) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  std::string regular = directory.path() + "/KavronaRP";
  test::write_file(regular, "a file where the folder should be");
  struct seam {
    const char* name;
    std::string folder;
  };
  const seam table[] = {
      {"a regular file", regular},
      {"a missing folder", directory.path() + "/missing"},
      {"below a regular file", regular + "/below"},
      {"empty", ""},
  };
  for (const seam& row : table) {
    EXPECT_TRUE(in_fresh_process([&] {
      if (open(row.folder)) return false;
      info("nowhere");
      error("still nowhere");
      return true;
    })) << row.name;
  }
  EXPECT_EQ(names_in(directory.path()), std::set<std::string>{"KavronaRP"});
  EXPECT_EQ(test::read_file(regular), "a file where the folder should be");
}

TEST(Log, ALogFileThatCannotBeWrittenIsSkipped) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  // The log file's name taken by a folder: spdlog cannot open it for appending.
  fs::create_directory(directory.path() + "/launcher.log");
  EXPECT_TRUE(in_fresh_process([&] {
    if (open(directory.path())) return false;
    info("nowhere");
    return true;
  }));
  EXPECT_TRUE(fs::is_directory(directory.path() + "/launcher.log"));
}

TEST(Log, RotatesOnceAtTheSizeBoundKeepingExactlyTwoFiles) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  const std::string text(200, 'x');
  ASSERT_TRUE(in_fresh_process([&] {
    if (!open(directory.path())) return false;
    // Three times the bound: the file is rotated at least twice.
    for (std::size_t total = 0; total < 3 * kSizeLimit; total += text.size()) info(text);
    info("last");
    return true;
  }));
  EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{"launcher.1.log", "launcher.log"}));
  for (const char* name : {"launcher.log", "launcher.1.log"}) {
    std::uintmax_t size = fs::file_size(directory.path() + "/" + name);
    EXPECT_LE(size, kSizeLimit) << name;
    EXPECT_GT(size, 0u) << name;
  }
  std::vector<std::string> current = lines_of(test::read_file(directory.path() + "/launcher.log"));
  ASSERT_FALSE(current.empty());
  EXPECT_TRUE(current.back().ends_with("] last")) << current.back();
  // The rotated file is full up to the bound, less than one line.
  EXPECT_GT(fs::file_size(directory.path() + "/launcher.1.log"), kSizeLimit - 300);
  struct stat status {};
  ASSERT_EQ(::stat((directory.path() + "/launcher.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the file after a rotation is owner-only too";
}

// Whoever follows the file (the crash reports) hears of the new one after every rotation, so what
// it appends goes to launcher.log, not to the rotated file.
TEST(Log, OpenObserverHearsOfEveryNewFile) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  ASSERT_TRUE(in_fresh_process([&] {
    static int opened = 0;
    static std::string folder;
    set_open_observer([](const std::string& told) {
      ++opened;
      folder = told;
    });
    if (!open(directory.path(), 4096) || opened != 1 || folder != directory.path()) return false;
    const std::string text(100, 'x');
    for (int i = 0; i < 100; ++i) info(text);  // 10 KB: at least two rotations
    return opened >= 3;
  }));
}

TEST(Log, LinesOfManyThreadsStayWhole) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  ASSERT_TRUE(in_fresh_process([&] {
    if (!open(directory.path())) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          info("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (std::thread& thread : threads) thread.join();
    return true;
  }));
  std::vector<std::string> lines = lines_of(test::read_file(directory.path() + "/launcher.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> threads;
  for (const std::string& line : lines) {
    std::string thread;
    ASSERT_TRUE(RE2::FullMatch(line, R"(.* \[info\] \[(\d+)\] thread \d line \d+)", &thread))
        << line;
    threads.insert(thread);
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads)) << "each line names its thread";
}

TEST(Log, StandardErrorOnlyWhenAsked) {
  test::temp_dir directory("kv-log");
  ASSERT_TRUE(directory.created());
  std::string captured = directory.path() + "/stderr";
  ASSERT_TRUE(in_fresh_process([&] {
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) return false;
    info("not shown");
    write_to_standard_error(true);
    info("shown");
    write_to_standard_error(false);
    info("not shown either");
    return true;
  }));
  std::vector<std::string> lines = lines_of(test::read_file(captured));
  ASSERT_EQ(lines.size(), 1u);
  std::string text;
  EXPECT_TRUE(RE2::FullMatch(lines[0], kLine, nullptr, nullptr, &text)) << lines[0];
  EXPECT_EQ(text, "shown");
}

TEST(Log, RedactedPathDropsTheQueryAndEveryToken) {
  const std::string token(48, 'a');
  const std::string token2 = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct row {
    std::string path;
    std::string redacted;
  };
  const row table[] = {
      {"/1/home/" + token + "/", "/1/home/<token>/"},
      {"/2/friends/" + token2 + "/online", "/2/friends/<token>/online"},
      {"/1/home/" + token + "/phone.js?v=" + token, "/1/home/<token>/phone.js"},
      {"complaints?id=7&csrf=secret", "complaints"},
      {"/" + token + "/" + token2, "/<token>/<token>"},
      {"/1/home/" + token.substr(1) + "/", "/1/home/" + token.substr(1) + "/"},
      {"/1/home/" + std::string(48, 'A') + "/", "/1/home/" + std::string(48, 'A') + "/"},
      {"", ""},
      {"?only=query", ""},
  };
  for (const row& r : table) EXPECT_EQ(redacted_path(r.path), r.redacted) << r.path;
}

TEST(Log, OriginOfKeepsSchemeHostAndPortOnly) {
  struct row {
    const char* url;
    const char* origin;
  };
  const row table[] = {
      {"http://127.0.0.1:40123/0123456789abcdef0123456789abcdef/#1-abc", "http://127.0.0.1:40123"},
      {"https://cabinet.example", "https://cabinet.example"},
      {"https://cabinet.example?x=1", "https://cabinet.example"},
      {"https://cabinet.example#frag", "https://cabinet.example"},
      {"https://user:secret@cabinet.example/a", "https://cabinet.example"},
      {"no scheme/path", ""},
      {"", ""},
  };
  for (const row& r : table) EXPECT_EQ(origin_of(r.url), r.origin) << r.url;
}

}  // namespace
}  // namespace kv::log
