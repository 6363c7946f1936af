// Making room at the connection cap: which connection is closed so that a newcomer can be held
// (see server_options::max_connections), chosen across every loop. Only a loop's own thread reads
// its connections, so each loop in turn, on its own thread, names its slowest candidate; the
// slowest of all is then closed by its loop.
#pragma once

#include <cstddef>

#include "http/server_core.h"

namespace kv::http::detail {

// A connection that may make room, and how slow it is: one that waits for a request (silent)
// goes before any that has sent part of one, the longest-waiting first; among those, the lowest
// rate of bytes since its request began.
struct room_pick {
  connection* c = nullptr;  // outside its loop only compared, never touched
  bool silent = false;
  double rate = 0;
  clock_type::time_point since;

  bool slower_than(const room_pick& other) const;
};

// Asks the loops, `first` first, for room while core.evictions_wanted is above zero: of every
// loop's candidates, the slowest is closed.
void ask_for_room(server_core& core, std::size_t first);

}  // namespace kv::http::detail
