// The event loops and the connections they own: every connection's life, from its accept to its
// close, is decided here, on its loop's thread.
#pragma once

#include <cstddef>
#include <memory>

#include "http/server_core.h"
#include "platform/socket.h"

namespace kv::http::detail {

// Hands a freshly accepted socket to loop `which`, which owns it from then on. The socket
// already counts in core.open; the loop takes it out again when it closes the connection.
void admit(const std::shared_ptr<server_core>& core, std::size_t which,
           platform::native_socket socket);

// Asks every loop for room: each offers its longest-waiting connection that may be evicted (one
// that waits for a request, has received none of it, has no answer byte left unsent and has been
// silent for a moment), and the oldest offer is closed while core.evictions_wanted is above zero.
void ask_for_room(server_core& core);

// Ends every connection for server_stop: those waiting are closed, those being served are shut
// down so that their handler's reads fail; they close when their worker hands them back.
void stop_connections(server_core& core);

// Runs loop `which` on this thread until it has nothing left to do.
void run_loop(const std::shared_ptr<server_core>& core, std::size_t which);

}  // namespace kv::http::detail
