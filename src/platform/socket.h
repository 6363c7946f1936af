// The listening socket of the page server, which is also the single-instance guard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/system.h"

namespace kv::platform {

// Opens a TCP listening socket on 127.0.0.1:`port` (IPv4 only) without any address-sharing
// option, so that it fails while any other socket listens on or is bound to that address; a
// connection of an earlier run left in TIME_WAIT does not count. Port 0 picks a free port.
std::optional<native_socket> listen_loopback(std::uint16_t port);

// The port a listening socket is bound to.
std::uint16_t local_port(native_socket socket);

void close_socket(native_socket socket);

// Waits up to `timeout` for `socket` to have input (or an end or error to report); false when
// the time ran out first or the wait failed.
bool wait_readable(native_socket socket, std::chrono::milliseconds timeout);

// Whether `socket` is a socket that listens.
bool is_listening(native_socket socket);

// A connection taken from a listening socket (not inherited by child processes), or why none was.
// Modules that decide what happens when it fails take it from platform::system::accept.
opened_socket accept_connection(native_socket listening);

// Whether an error of accept_connection means the listening socket was closed by its owner.
bool listening_closed(const std::error_code& error);

// The answer bytes written to `socket` that the peer has not yet acknowledged, or nullopt where
// the system cannot tell.
std::optional<std::size_t> unsent_bytes(native_socket socket);

}  // namespace kv::platform
