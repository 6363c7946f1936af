// Test helper: records every name created in (or moved into) one directory while it lives, so a
// test can tell that no temporary file was ever made there, not just that none is left.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kv::test {

class directory_watch {
 public:
  explicit directory_watch(const std::string& directory)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~directory_watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  directory_watch(const directory_watch&) = delete;
  directory_watch& operator=(const directory_watch&) = delete;

  bool watching() const { return fd_ >= 0; }

  // Every name seen so far, in the order of the events.
  const std::vector<std::string>& names() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) names_.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names_;
  }

  // True when any recorded name begins with `prefix`.
  bool saw_prefix(const std::string& prefix) {
    for (const std::string& name : names()) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

}  // namespace kv::test
