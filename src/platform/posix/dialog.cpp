#include "platform/dialog.h"

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/end_request.h"
#include "platform/environment.h"
#include "platform/log.h"
#include "platform/process.h"

namespace kv::platform {
namespace {

// A separate program, so that the launcher itself carries no toolkit. Named by its path, never
// searched for on PATH.
constexpr char kZenity[] = "/usr/bin/zenity";

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = environment_variable(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

// Waits until the box has been dismissed, or closes it when the system asks the launcher to end
// meanwhile, so that the run's teardown can come.
void wait_for_box(native_process box) {
  int process = ::pidfd_open(static_cast<pid_t>(box), 0);
  int ends = end_request_descriptor();
  if (process >= 0 && ends >= 0) {
    pollfd waits[2] = {{process, POLLIN, 0}, {ends, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    if ((waits[0].revents & POLLIN) == 0 && (waits[1].revents & POLLIN) != 0) {
      log_end_request("the alert is closed");
      ::kill(static_cast<pid_t>(box), SIGTERM);
    }
  }
  if (process >= 0) ::close(process);
  wait_for_exit(box);
}

}  // namespace

void show_error_box(const std::string& text) {
  write_standard_error(text + "\n");
  if (!display_present()) return;
  // --no-markup: the text is shown as it is, never read as Pango markup.
  process_command box{
      kZenity, {"--error", "--no-markup", "--text=" + text}, "", environment_entries()};
  if (auto process = start_process(box)) wait_for_box(*process);
}

}  // namespace kv::platform
