#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::platform {

std::optional<native_socket> listen_loopback(std::uint16_t port) {
  // Opened, bound and put to listen step by step, never with SO_REUSEPORT, so that a second
  // holder of the address (another instance, or any other program) makes the bind fail.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // On Linux SO_REUSEADDR shares no address with a listening socket, nor with one bound without
  // it. It only lets the bind pass over connections of an earlier run still in TIME_WAIT (this
  // server closes idle connections itself, so they are there for a minute after every run), which
  // would otherwise refuse a restart as if another instance held the port.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

std::uint16_t local_port(native_socket socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

void close_socket(native_socket socket) {
  // shutdown() first: on Linux a plain close() does not wake a thread blocked in accept().
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

bool wait_readable(native_socket socket, std::chrono::milliseconds timeout) {
  pollfd entry{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

bool is_listening(native_socket socket) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) ==
             0 &&
         listening != 0;
}

opened_socket accept_connection(native_socket listening) {
  for (;;) {
    int fd = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {fd, {}};
    // A connection reset while it waited in the queue: take the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return failure{std::error_code(errno, std::system_category())};
  }
}

bool listening_closed(const std::error_code& error) {
  // close_socket shuts the socket down first, which makes a waiting accept fail with EINVAL.
  return error.value() == EINVAL || error.value() == EBADF || error.value() == ENOTSOCK;
}

std::optional<std::size_t> unsent_bytes(native_socket socket) {
  // SIOCOUTQ counts what is queued and not yet acknowledged by the peer.
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

}  // namespace kv::platform
