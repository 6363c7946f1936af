#include "http/room.h"

#include <utility>  // before Boost: asio's awaitable.hpp needs std::exchange

#include <boost/asio/post.hpp>
#include <optional>

#include "http/loops.h"

namespace kv::http::detail {

bool room_pick::slower_than(const room_pick& other) const {
  if (c == nullptr) return false;
  if (other.c == nullptr) return true;
  if (silent != other.silent) return silent;
  if (rate != other.rate) return rate < other.rate;
  return since < other.since;
}

namespace {

// The slowest candidate of the loops asked so far, and its loop.
struct room_offer {
  std::optional<std::size_t> loop;
  room_pick score;
};

// One pass: each loop in turn, from `first`, compares its slowest candidate with the slowest of
// the loops before it; after the last, that one's loop closes it.
void make_room(server_core& core, std::size_t first, std::size_t asked, room_offer best) {
  {
    kv::mutex_lock lock(core.mu);
    if (core.evictions_wanted == 0) return;
  }
  std::size_t which = (first + asked) % kLoopThreads;
  room_pick here = slowest_for_room(core.loops[which]);
  if (here.slower_than(best.score)) best = {which, here};
  if (++asked < kLoopThreads) {
    asio::post(core.loops[(first + asked) % kLoopThreads].context,
               [&core, first, asked, best] { make_room(core, first, asked, best); });
    return;
  }
  if (!best.loop) return;
  if (*best.loop == which) return close_for_room(core, which);
  std::size_t chosen = *best.loop;
  asio::post(core.loops[chosen].context, [&core, chosen] { close_for_room(core, chosen); });
}

}  // namespace

void ask_for_room(server_core& core, std::size_t first) {
  asio::post(core.loops[first].context, [&core, first] { make_room(core, first, 0, {}); });
}

}  // namespace kv::http::detail
