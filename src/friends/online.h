// Who is in game: one UDP player-list query per game server, and the process-wide cache that
// refreshes every world's list at most once in 25 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "friends/roster.h"
#include "http/http.h"
#include "platform/system.h"

namespace kv::friends {

// The game server of world 1 listens on this port, each next world's on the next one.
inline constexpr std::uint16_t kFirstGamePort = 7777;

struct game_servers {
  std::string address;                        // IPv4 of every world's game server
  std::uint16_t first_port = kFirstGamePort;  // world 1; world n is on first_port + n - 1
  // One deadline for the send and the receive of one query.
  std::chrono::nanoseconds deadline = std::chrono::nanoseconds(2'200'000'000);
  // How long a refresh stays fresh, counted from its end.
  std::chrono::milliseconds cache_life = std::chrono::seconds(25);
  // The number of worlds, one game server each: the answer's length.
  std::size_t count = 0;
};

// The 11-byte player-list query for `address`:`port`; nullopt when `address` is not IPv4.
std::optional<std::string> query_request(const std::string& address, std::uint16_t port);

// One query of the game server at `address`:`port`: one datagram out, one datagram in, both
// within the deadline, through `os`. No list on any failure.
player_list online(const game_servers& servers, std::uint16_t port, platform::system& os);

class online_cache {
 public:
  // The queries' sockets and threads come from `os`, and so does the clock by which the cache
  // grows stale and a failure's report waits its minute.
  online_cache(game_servers servers, platform::system& os);

  // The online answer: refreshes every world's slot when the cache is stale, then writes
  // "[slot0,slot1,...]\n" as application/json, all under the cache lock. A query that gets no
  // thread of its own runs on the requesting one.
  void answer(http::response& w);

 private:
  void refresh() KV_REQUIRES(lock_);

  const game_servers servers_;
  platform::system& os_;
  // The cache lock: held across a refresh and the writing of the answer.
  mutex lock_;
  // Earlier than any real instant, so the first answer always refreshes.
  std::chrono::steady_clock::time_point next_refresh_ KV_GUARDED_BY(lock_) =
      std::chrono::steady_clock::time_point::min();
  // Written by the query tasks of a refresh, one slot each, and read only once all have ended,
  // all while the requester holds lock_.
  std::vector<player_list> slots_;
  // A game server's failure is logged at most once a minute; one entry per slot, each touched
  // only by its slot's task.
  static constexpr std::chrono::minutes kReportInterval{1};
  std::vector<std::chrono::steady_clock::time_point> next_report_;
};

}  // namespace kv::friends
