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

// Asks the loops, `first` first, for room while core.evictions_wanted is above zero: of every
// loop's connections that may make room (see server_options::max_connections), the slowest is
// closed.
void ask_for_room(server_core& core, std::size_t first);

// Ends every connection for server_stop: those being served close when their handler has
// returned, the others at once.
void stop_connections(server_core& core);

// Runs loop `which` on this thread until it has nothing left to do.
void run_loop(const std::shared_ptr<server_core>& core, std::size_t which);

}  // namespace kv::http::detail
