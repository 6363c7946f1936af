#include "platform/readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace kv::platform {

std::unique_ptr<readiness_set> readiness_set::open() {
  int descriptor = ::epoll_create1(EPOLL_CLOEXEC);
  if (descriptor < 0) return nullptr;
  return std::unique_ptr<readiness_set>(new readiness_set(descriptor));
}

readiness_set::~readiness_set() {
  ::close(static_cast<int>(descriptor_));
}

bool readiness_set::add(native_socket socket, std::uint64_t key) {
  // The peer's half-close counts as news too, so that an end is seen while nothing else comes.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  return ::epoll_ctl(static_cast<int>(descriptor_), EPOLL_CTL_ADD, static_cast<int>(socket),
                     &event) == 0;
}

void readiness_set::remove(native_socket socket) {
  // Explicitly, not by the close: a child process started meanwhile may hold a copy of the
  // socket for a moment, and the set would go on reporting it under a key that is gone.
  epoll_event ignored{};
  ::epoll_ctl(static_cast<int>(descriptor_), EPOLL_CTL_DEL, static_cast<int>(socket), &ignored);
}

std::size_t readiness_set::take(std::span<readiness_news> news) {
  constexpr std::size_t kBatch = 128;
  std::array<epoll_event, kBatch> events;
  int count = ::epoll_wait(static_cast<int>(descriptor_), events.data(),
                           static_cast<int>(std::min(news.size(), kBatch)), 0);
  if (count <= 0) return 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    news[i].key = events[i].data.u64;
    news[i].ended = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  }
  return static_cast<std::size_t>(count);
}

}  // namespace kv::platform
