// TCP_INFO_v0 is declared for Windows 10 1703 and later only; unsent_bytes asks for it at run
// time, and the call fails cleanly where it is not known.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <mstcpip.h>

#include <mutex>

#include "platform/win32/winsock.h"

namespace kv::platform {

// Winsock is started once for the whole process and never cleaned up: the page server's threads
// use it until the process ends.
bool winsock_started() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

namespace {

SOCKET handle_of(native_socket socket) {
  return static_cast<SOCKET>(socket);
}

}  // namespace

std::optional<native_socket> listen_loopback(std::uint16_t port) {
  if (!winsock_started()) return std::nullopt;
  // Overlapped, because the page server runs it on an I/O completion port; never inherited by
  // the programs the launcher starts.
  SOCKET listening = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (listening == INVALID_SOCKET) return std::nullopt;
  // Without SO_EXCLUSIVEADDRUSE another program could still bind the same address with
  // SO_REUSEADDR and take connections meant for this one; with it, any other holder of the
  // address makes this bind fail and nobody can bind it after us.
  BOOL on = TRUE;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::setsockopt(listening, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
      ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, SOMAXCONN) != 0) {
    ::closesocket(listening);
    return std::nullopt;
  }
  return static_cast<native_socket>(listening);
}

std::uint16_t local_port(native_socket socket) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ::ntohs(address.sin_port);
}

void close_socket(native_socket socket) {
  ::shutdown(handle_of(socket), SD_BOTH);
  ::closesocket(handle_of(socket));
}

bool wait_readable(native_socket socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{};
  entry.fd = handle_of(socket);
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, static_cast<INT>(timeout.count())) > 0;
}

bool is_listening(native_socket socket) {
  BOOL listening = FALSE;
  int size = sizeof listening;
  return ::getsockopt(handle_of(socket), SOL_SOCKET, SO_ACCEPTCONN,
                      reinterpret_cast<char*>(&listening), &size) == 0 &&
         listening != FALSE;
}

opened_socket accept_connection(native_socket listening) {
  for (;;) {
    SOCKET peer = ::accept(handle_of(listening), nullptr, nullptr);
    if (peer != INVALID_SOCKET) {
      // An accepted socket takes the listening socket's flags, but say it: the launch service
      // must not inherit the page server's connections.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(peer), HANDLE_FLAG_INHERIT, 0);
      return {static_cast<native_socket>(peer), {}};
    }
    int error = ::WSAGetLastError();
    // A connection reset while it waited in the queue: take the next one.
    if (error == WSAECONNRESET) continue;
    return failure{std::error_code(error, std::system_category())};
  }
}

bool listening_closed(const std::error_code& error) {
  // A closesocket() from another thread ends a waiting accept as interrupted or aborted (under
  // Wine as "I/O operation aborted"); after it, the handle is no socket.
  switch (error.value()) {
    case WSAEINTR:
    case WSA_OPERATION_ABORTED:
    case WSAENOTSOCK:
    case WSAEINVAL:
    case WSAEBADF:
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> unsent_bytes(native_socket socket) {
  // Windows 10 1703 and later; BytesInFlight counts what was sent and not yet acknowledged.
  // Where the call is not known (older systems, Wine) nothing can be told.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(handle_of(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(info.BytesInFlight);
}

}  // namespace kv::platform
