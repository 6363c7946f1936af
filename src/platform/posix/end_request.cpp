// The signal handler only stores the signal's number and writes one byte into a pipe (a
// non-blocking write of a pipe with room is async-signal-safe); everything else is done by the
// threads that look at them.
#include "platform/end_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kv::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> first_signal{0};
std::atomic<int> read_end{-1};
std::atomic<int> write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_end_signal(int number) {
  int saved = errno;
  int none = 0;
  first_signal.compare_exchange_strong(none, number);
  int descriptor = write_end.load();
  // One byte is enough to make the read end readable; when the pipe is full it already is.
  if (descriptor >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(descriptor, &byte, 1);
  }
  errno = saved;
}

}  // namespace

bool take_end_requests() {
  if (read_end.load() >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end.store(ends[0]);
  write_end.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) sigaddset(&action.sa_mask, number);
  // SA_RESTART keeps the other threads' calls going; SA_RESETHAND lets a second signal of the
  // same kind end the process as before, for a run whose teardown does not come.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  bool taken = true;
  for (int number : kSignals) taken = ::sigaction(number, &action, nullptr) == 0 && taken;
  return taken;
}

bool end_requested() {
  return first_signal.load() != 0;
}

std::string end_request_name() {
  switch (first_signal.load()) {
    case 0:
      return {};
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(first_signal.load());
  }
}

int end_request_descriptor() {
  return read_end.load();
}

}  // namespace kv::platform
