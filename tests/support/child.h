// A child process for tests: a stand-in service (tools/) or the launcher itself, with its standard
// input and output on pipes. The destructor closes its input and kills it, so nothing a test
// starts outlives the test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class child {
 public:
  // Starts argv[0] (searched on PATH when it has no "/") with `argv`; `environment` entries
  // ("NAME=value") are added to the test's own environment. Output not read stays in the pipe.
  child(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  bool running() const { return pid_ > 0; }
  // Writes `line` and a line feed to the child's standard input.
  bool send_line(const std::string& line);
  // The next line of the child's standard output without its line feed, or nullopt on end of
  // output or time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the child to end and returns its exit status (128 + signal when killed), or nullopt
  // on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the child wrote to standard error so far (it goes to a file, read on demand).
  std::string error_output() const;
  void kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string error_path_;
  std::string pending_;
  std::optional<int> status_;
};

// Starts a stand-in of tools/ (python3 script relative to the source tree's tools/), waits for
// its first line "listening <port> [<port>...]" and returns the ports it announced.
struct stand_in {
  stand_in(const std::string& script, std::vector<std::string> arguments = {});
  // Sends one command line and returns the stand-in's one-line answer.
  std::string command(const std::string& line);

  child process;
  std::vector<int> ports;
};

}  // namespace kv::test
