#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.created());
    root_ = directory_.path();
  }

  // A program that reports how it was started into `report` in its working directory.
  std::string report_script() {
    std::string script = root_ + "/report program";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "for fd in 0 1 2; do eval \"fd$fd=$(readlink /proc/$$/fd/$fd)\"; done\n"
           "{\n"
           "  echo \"argc=$#\"\n"
           "  echo \"argv0=$0\"\n"
           "  echo \"pwd=$(pwd)\"\n"
           "  echo \"streams=$fd0 $fd1 $fd2\"\n"
           "  [ -e /proc/$$/fd/"
        << kMarkedDescriptor
        << " ] && echo inherited\n"
           "  echo 'environment:'\n"
           "  env\n"
           "} > report.tmp\n"
           "mv report.tmp report\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  static constexpr int kMarkedDescriptor = 57;
  test::temp_dir directory_{"kv-process"};
  std::string root_;
};

TEST_F(Process, StartsByPathInItsDirectoryWithNullStreamsAndTheGivenEnvironment) {
  std::string script = report_script();
  std::string work = root_ + "/work dir";
  fs::create_directory(work);
  // A descriptor of ours without close-on-exec must not reach the child.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(opened, kMarkedDescriptor), kMarkedDescriptor);
  ::close(opened);

  process_command command{script, {}, work, {"PATH=/usr/bin:/bin", "B=2", "A=1"}};
  auto started = start_process(command);
  ::close(kMarkedDescriptor);
  ASSERT_TRUE(started);
  wait_for_exit(*started);

  std::string report = test::read_file(work + "/report");
  EXPECT_NE(report.find("argc=0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("argv0=" + script + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("pwd=" + work + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("streams=/dev/null /dev/null /dev/null\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("inherited"), std::string::npos) << report;
  std::string environment = report.substr(report.find("environment:\n") + 13);
  EXPECT_NE(environment.find("B=2\n"), std::string::npos);
  EXPECT_NE(environment.find("A=1\n"), std::string::npos);
  EXPECT_EQ(environment.find("HOME="), std::string::npos) << "only the given environment";
}

TEST_F(Process, PassesArgumentsAfterTheProgram) {
  std::string out = root_ + "/out";
  process_command command{
      "/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\" > \"$1\"", "a b", out}, "", {}};
  auto started = start_process(command);
  ASSERT_TRUE(started);
  wait_for_exit(*started);
  EXPECT_EQ(test::read_file(out), "a b|" + out + "|");
}

TEST_F(Process, RefusesWhatCannotBeStarted) {
  std::string not_executable = root_ + "/plain";
  test::write_file(not_executable, "#!/bin/sh\n");
  for (const std::string& program : {root_ + "/missing", not_executable, root_}) {
    EXPECT_EQ(start_process({program, {}, "", {}}), std::nullopt) << program;
  }
  EXPECT_EQ(start_process({"sh", {}, "", {"PATH=/bin:/usr/bin"}}), std::nullopt)
      << "a bare name is never searched for";
  EXPECT_EQ(start_process({"/bin/true", {}, root_ + "/missing", {}}), std::nullopt)
      << "missing working directory";
}

TEST_F(Process, WaitForExitReturnsWhenTheProcessHasEndedFromAnotherThread) {
  auto started = start_process({"/bin/sleep", {"0.5"}, "", {}});
  ASSERT_TRUE(started);
  auto begin = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [&] { wait_for_exit(*started); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
  EXPECT_EQ(::kill(static_cast<pid_t>(*started), 0), -1) << "ended and released";
}

}  // namespace
}  // namespace kv::platform
