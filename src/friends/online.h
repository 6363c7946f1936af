// Who is in game: one UDP player-list query per game server, and the process-wide cache that
// refreshes both lists at most once in 25 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "friends/roster.h"
#include "http/http.h"

namespace kv::friends {

struct game_servers {
  std::string address;              // IPv4 of both game servers
  std::uint16_t first_port = 7777;  // world 1; world 2 is on first_port + 1
  // One deadline for the send and the receive of one query.
  std::chrono::nanoseconds deadline = std::chrono::nanoseconds(2'200'000'000);
  // How long a refresh stays fresh, counted from its end.
  std::chrono::milliseconds cache_life = std::chrono::seconds(25);
};

// The 11-byte player-list query for `address`:`port`; nullopt when `address` is not IPv4.
std::optional<std::string> query_request(const std::string& address, std::uint16_t port);

// One query of the game server at `address`:`port`: one datagram out, one datagram in, both
// within the deadline. No list on any failure.
player_list online(const game_servers& servers, std::uint16_t port);

// The monotonic clock the cache reads; tests give one they move on themselves.
using clock_function = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

class online_cache {
 public:
  explicit online_cache(game_servers servers, clock_function now = steady_now)
      : servers_(std::move(servers)), now_(std::move(now)) {}

  // The online answer: refreshes both slots when the cache is stale, then writes
  // "[slot0,slot1]\n" as application/json, all under the cache lock.
  void answer(http::response& w);

 private:
  void refresh();

  game_servers servers_;
  clock_function now_;
  kv::mutex lock_;  // the cache lock: held across a refresh
  // Earlier than any real instant, so the first answer always refreshes.
  std::chrono::steady_clock::time_point next_refresh_ KV_GUARDED_BY(lock_) =
      std::chrono::steady_clock::time_point::min();
  // The lists and report times are the lock holder's too, filled by the two query tasks of a
  // refresh while it waits for them (one slot each), which the analysis cannot follow.
  player_list slots_[2];
  // A game server's failure is logged at most once a minute.
  static constexpr std::chrono::minutes kReportInterval{1};
  std::chrono::steady_clock::time_point next_report_[2] = {
      std::chrono::steady_clock::time_point::min(), std::chrono::steady_clock::time_point::min()};
};

}  // namespace kv::friends
