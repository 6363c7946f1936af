// Loopback sockets without any library in between, for tests that need a socket in a state the
// project's own code never leaves one in (bound without options, connected but silent).
#pragma once

#include <cstdint>

namespace kv::test {

// Binds `fd` to 127.0.0.1:`port`, without setting any option first.
bool bind_loopback(int fd, std::uint16_t port);

// Connects `fd` to 127.0.0.1:`port`.
bool connect_loopback(int fd, std::uint16_t port);

// A new TCP socket connected to 127.0.0.1:`port`, or -1 (nothing left open) when that fails.
int connect_raw(std::uint16_t port);

}  // namespace kv::test
