#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kv::test {

child::child(std::vector<std::string> argv, std::vector<std::string> environment) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  char error_template[] = "/tmp/kv-child-stderr-XXXXXX";
  int error_fd = mkstemp(error_template);
  error_path_ = error_template;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, error_fd, 2);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (auto& entry : environment) env_strings.push_back(entry);
  std::vector<char*> env_pointers;
  for (auto& entry : env_strings) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<char*> arg_pointers;
  for (auto& arg : argv) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                        env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(error_fd);
  input_ = in[1];
  output_ = out[0];
  if (rc == 0) pid_ = pid;
}

child::~child() {
  kill();
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  if (!error_path_.empty()) unlink(error_path_.c_str());
}

bool child::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(input_, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{output_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<int> child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string child::error_output() const {
  std::ifstream file(error_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void child::kill() {
  if (pid_ <= 0) return;
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  if (!wait(std::chrono::milliseconds(300))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

stand_in::stand_in(const std::string& script, std::vector<std::string> arguments)
    : process([&] {
        std::vector<std::string> argv{"python3", std::string(KV_SOURCE_DIR) + "/tools/" + script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
      }()) {
  auto line = process.read_line(std::chrono::seconds(30));
  if (!line || line->rfind("listening ", 0) != 0) {
    throw std::runtime_error("stand-in " + script + " did not start: " + process.error_output());
  }
  std::istringstream words(line->substr(10));
  int port = 0;
  while (words >> port) ports.push_back(port);
}

std::string stand_in::command(const std::string& line) {
  if (!process.send_line(line)) return {};
  return process.read_line(std::chrono::seconds(30)).value_or("");
}

}  // namespace kv::test
