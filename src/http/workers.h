// Threads for requests that may block: started on demand, reused while requests keep coming,
// ended after a while without one. Nothing caps them, so a request that blocks never keeps
// another waiting for a thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "platform/system.h"

namespace kv::http::detail {

class worker_pool {
 public:
  explicit worker_pool(platform::system& os);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Queues `job`; false when no thread is free for it and none could be started. The job stays
  // queued for the next free thread or a later grow().
  bool submit(std::function<void()> job);
  // Starts a thread when queued jobs outnumber the idle threads; false when that failed.
  bool grow();

 private:
  struct state;
  static void run(const std::shared_ptr<state>& shared);

  platform::system& os_;
  // Shared with the threads, which may outlive the pool.
  std::shared_ptr<state> state_;
};

}  // namespace kv::http::detail
