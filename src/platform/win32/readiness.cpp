#include "platform/readiness.h"

namespace kv::platform {

// Winsock has no edge-triggered set of this kind that asio could watch as one descriptor; each
// connection waits on its own socket instead.
std::unique_ptr<readiness_set> readiness_set::open() {
  return nullptr;
}

readiness_set::~readiness_set() = default;

bool readiness_set::add(native_socket, std::uint64_t) {
  return false;
}

void readiness_set::remove(native_socket) {}

std::size_t readiness_set::take(std::span<readiness_news>) {
  return 0;
}

}  // namespace kv::platform
