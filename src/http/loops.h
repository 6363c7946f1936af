// The event loops and the connections they own: every connection's life, from its accept to its
// close, is decided here, on its loop's thread.
#pragma once

#include <cstddef>
#include <memory>

#include "http/room.h"
#include "http/server_core.h"
#include "platform/socket.h"

namespace kv::http::detail {

// Hands a freshly accepted socket to loop `which`, which owns it from then on. The socket
// already counts in core.open; the loop takes it out again when it closes the connection.
void admit(const std::shared_ptr<server_core>& core, std::size_t which,
           platform::native_socket socket);

// Loop `l`'s slowest connection that may make room at the cap; none (a null connection) when no
// connection may. On the loop's thread.
room_pick slowest_for_room(detail::loop& l);

// Closes the slowest connection of loop `which` that may make room, if one is still wanted (it
// takes one of core.evictions_wanted). On the loop's thread.
void close_for_room(server_core& core, std::size_t which);

// Ends every connection for server_stop: those being served close when their handler has
// returned, the others at once.
void stop_connections(server_core& core);

// Gives loop `l` a readiness set of `os` for its connections' input where the system has one;
// without, each connection waits on its own socket. Before the loop runs.
void open_readiness(detail::loop& l, platform::system& os);

// Runs loop `which` on this thread until it has nothing left to do.
void run_loop(const std::shared_ptr<server_core>& core, std::size_t which);

}  // namespace kv::http::detail
