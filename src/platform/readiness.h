// Edge-triggered input readiness of many sockets through one descriptor, where the system has it
// (Linux's epoll): each socket is added once, with a key, and after the set's descriptor reports
// input, take() hands back without waiting the key of every socket that has received bytes, its
// end or an error since it was last taken. A socket is reported again only when more comes, so its
// owner reads until a read comes back short, and after a reported end until the end shows (it may
// have come with the last bytes, and nothing comes after it). Where the system has no such set
// (Windows), open() gives none and the owner waits on each socket by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/system.h"

namespace kv::platform {

// What take() hands over of one socket.
struct readiness_news {
  std::uint64_t key = 0;
  bool ended = false;  // the peer's end or an error came
};

class readiness_set {
 public:
  // A new, empty set, or null where the system has none or cannot make one now.
  static std::unique_ptr<readiness_set> open();
  ~readiness_set();
  readiness_set(const readiness_set&) = delete;
  readiness_set& operator=(const readiness_set&) = delete;

  // Readable when some added socket has news to take; owned by the set.
  native_socket descriptor() const { return descriptor_; }
  // Watches `socket` under `key`; input already there is reported too. False when the system
  // refuses (then the caller waits on the socket by itself).
  bool add(native_socket socket, std::uint64_t key);
  // Stops watching `socket`, before it is closed: nothing of it is taken afterwards.
  void remove(native_socket socket);
  // Fills `news` with that of the sockets that have some, as many as fit, and returns their
  // number; 0 when none has.
  std::size_t take(std::span<readiness_news> news);

 private:
  explicit readiness_set(native_socket descriptor) : descriptor_(descriptor) {}
  native_socket descriptor_;
};

}  // namespace kv::platform
