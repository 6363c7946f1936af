#include "window/handshake.h"

#include <re2/re2.h>

#include "platform/files.h"

namespace kv::window {

void exit_signal::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool exit_signal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return raised_; });
}

bool is_interface_url(std::string_view content) {
  // Without multi-line mode RE2's "$" is the end of the text only, so a line feed after the URL
  // never matches.
  static const RE2 pattern(
      "^http://127[.]0[.]0[.]1:[1-9][0-9]{0,4}/[a-f0-9]{32}/(#[0-9]{1,5}-[0-9a-f]{48})?$");
  return RE2::FullMatch(content, pattern);
}

handshake_result handshake(const std::string& channel, exit_signal& exited, platform::system& os,
                           handshake_timing timing, const std::function<bool()>& end_requested) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + timing.deadline;
  for (;;) {
    if (end_requested && end_requested()) return {handshake_outcome::end_requested, {}};
    if (!(clock::now() < deadline)) return {handshake_outcome::timed_out, {}};
    auto content = platform::read_file(channel, os);
    if (content && is_interface_url(*content)) {
      platform::remove_file(channel, os);
      return {handshake_outcome::url, *content};
    }
    if (exited.wait_for(timing.poll_interval)) return {handshake_outcome::service_ended, {}};
  }
}

}  // namespace kv::window
