// The channel-file handshake with the launch service: poll the channel file until it holds an
// interface URL, racing each wait against the signal that the service has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace kv::window {

// A one-shot signal, raised by the watcher task when the launch service has ended. Once raised
// it stays raised.
class exit_signal {
 public:
  void raise();
  // Waits at most `timeout`; true when the signal is raised by the end of the wait.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

struct handshake_timing {
  std::chrono::milliseconds deadline{90'000};
  std::chrono::milliseconds poll_interval{150};
};

// True when `content` is, as a whole, an interface URL:
// http://127.0.0.1:<port>/<32 lower-case hex>/ with an optional #<digits>-<48 lower-case hex>.
bool is_interface_url(std::string_view content);

enum class handshake_outcome { url, timed_out, service_ended, end_requested };

struct handshake_result {
  handshake_outcome outcome = handshake_outcome::timed_out;
  std::string url;  // the channel file's content when outcome is url
};

// Reads `channel` about every poll interval until its whole content is an interface URL (taken,
// and the file deleted), the deadline has passed, `exited` is raised during a wait, or
// `end_requested` (when given) says that the system asked the launcher to end, which it is asked
// before each read. The channel file is read and deleted through `os`.
handshake_result handshake(const std::string& channel, exit_signal& exited, platform::system& os,
                           handshake_timing timing = {},
                           const std::function<bool()>& end_requested = {});

}  // namespace kv::window
