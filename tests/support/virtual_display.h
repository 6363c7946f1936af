// A virtual X display (Xvfb) on a display number of its own, for tests that open real windows,
// and the X tools (xdotool, xprop, ImageMagick's import) run against it. The server ends with
// the object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace kv::test {

class virtual_display {
 public:
  explicit virtual_display(int width = 1366, int height = 768);
  ~virtual_display();
  virtual_display(const virtual_display&) = delete;
  virtual_display& operator=(const virtual_display&) = delete;

  bool running() const { return !name_.empty(); }
  // ":<number>", the value for DISPLAY.
  const std::string& name() const { return name_; }

  // Runs `argv` with DISPLAY set to this display and returns its standard output once it has
  // ended with status 0, nullopt otherwise.
  std::optional<std::string> run(std::vector<std::string> argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The id of the first window whose name matches `pattern` (xdotool's regular expression),
  // polled for until `timeout`.
  std::optional<std::string> find_window(const std::string& pattern,
                                         std::chrono::milliseconds timeout);

 private:
  child server_;
  std::string name_;
};

}  // namespace kv::test
