#include "support/virtual_display.h"

#include <signal.h>

#include <thread>

namespace kv::test {

virtual_display::virtual_display(int width, int height)
    : server_({"Xvfb", "-displayfd", "1", "-screen", "0",
               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
               "-noreset"}) {
  // -displayfd: Xvfb picks a free display number and writes it once it accepts clients.
  std::optional<std::string> number = server_.read_line(std::chrono::seconds(20));
  if (number && !number->empty()) name_ = ":" + *number;
}

virtual_display::~virtual_display() {
  // SIGTERM lets Xvfb remove its lock file and socket; the child's destructor then reaps it.
  if (server_.running()) ::kill(server_.pid(), SIGTERM);
  server_.wait(std::chrono::seconds(5));
}

std::optional<std::string> virtual_display::run(std::vector<std::string> argv,
                                                std::chrono::milliseconds timeout) {
  if (!running()) return std::nullopt;
  argv.insert(argv.begin(), {"env", "DISPLAY=" + name_});
  child tool(argv);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::optional<std::string> line =
             tool.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                 deadline - std::chrono::steady_clock::now()))) {
    output += *line + "\n";
  }
  std::optional<int> status = tool.wait(std::chrono::seconds(5));
  if (status != 0) return std::nullopt;
  return output;
}

std::optional<std::string> virtual_display::find_window(const std::string& pattern,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::optional<std::string> found = run({"xdotool", "search", "--name", pattern});
    if (found && !found->empty()) return found->substr(0, found->find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace kv::test
