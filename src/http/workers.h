// Threads for requests that may block: started on demand up to a bound, reused while requests
// keep coming, ended after a while without one. Requests beyond the bound wait in one queue and
// are served in the order they came.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "platform/system.h"

namespace kv::http::detail {

// The most worker threads at once. The blocking benchmark keeps 300 handlers of 20 ms in flight;
// this serves all of them at once, and 2,000 waiting cabinet requests cost this many threads.
inline constexpr std::size_t kMostWorkers = 384;

class worker_pool {
 public:
  explicit worker_pool(platform::system& os, std::size_t most = kMostWorkers);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Queues `job`; false when it finds no free thread and none could be started, though one is
  // needed. The job stays queued for the next free thread or a later grow().
  bool submit(std::function<void()> job);
  // Starts threads until every queued job has one or the bound is reached; false when a start
  // failed.
  bool grow();

 private:
  struct state;
  static void run(const std::shared_ptr<state>& shared);

  platform::system& os_;
  // Shared with the threads, which may outlive the pool.
  std::shared_ptr<state> state_;
};

}  // namespace kv::http::detail
