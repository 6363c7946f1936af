#include "http/workers.h"

#include <chrono>
#include <utility>

namespace kv::http::detail {
namespace {

// An idle worker thread ends after this long without a request.
constexpr auto kWorkerKeep = std::chrono::seconds(10);

}  // namespace

struct worker_pool::state {
  kv::mutex mu;
  kv::condition_variable ready;
  std::deque<std::function<void()>> jobs KV_GUARDED_BY(mu);
  std::size_t idle KV_GUARDED_BY(mu) = 0;
};

worker_pool::worker_pool(platform::system& os) : os_(os), state_(std::make_shared<state>()) {}

worker_pool::~worker_pool() = default;

bool worker_pool::submit(std::function<void()> job) {
  {
    kv::mutex_lock lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    if (state_->jobs.size() <= state_->idle) {
      state_->ready.notify_one();
      return true;
    }
  }
  return grow();
}

bool worker_pool::grow() {
  {
    kv::mutex_lock lock(state_->mu);
    if (state_->jobs.size() <= state_->idle) return true;
  }
  return platform::start_detached(os_, [shared = state_] { run(shared); });
}

void worker_pool::run(const std::shared_ptr<state>& shared) {
  state& s = *shared;
  for (;;) {
    std::function<void()> job;
    {
      kv::mutex_lock lock(s.mu);
      ++s.idle;
      auto deadline = std::chrono::steady_clock::now() + kWorkerKeep;
      while (s.jobs.empty()) {
        if (s.ready.wait_until(s.mu, deadline) == std::cv_status::timeout && s.jobs.empty()) {
          --s.idle;
          return;
        }
      }
      --s.idle;
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    job();
  }
}

}  // namespace kv::http::detail
