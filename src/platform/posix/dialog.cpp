#include "platform/dialog.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/environment.h"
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

}  // namespace

void show_error_box(const std::string& text) {
  write_standard_error(text + "\n");
  if (!display_present()) return;
  // --no-markup: the text is shown as it is, never read as Pango markup.
  process_command box{
      kZenity, {"--error", "--no-markup", "--text=" + text}, "", environment_entries()};
  if (auto process = start_process(box)) wait_for_exit(*process);
}

}  // namespace kv::platform
