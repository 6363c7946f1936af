#include "http/workers.h"

#include <chrono>
#include <utility>

namespace kv::http::detail {
namespace {

// An idle worker thread ends after this long without a request.
constexpr auto kWorkerKeep = std::chrono::seconds(10);

}  // namespace

struct worker_pool::state {
  explicit state(std::size_t bound) : most(bound) {}
  const std::size_t most;
  kv::mutex mu;
  kv::condition_variable ready;
  std::deque<std::function<void()>> jobs KV_GUARDED_BY(mu);
  std::size_t threads KV_GUARDED_BY(mu) = 0;  // started and not yet ended
  std::size_t idle KV_GUARDED_BY(mu) = 0;     // waiting for a job, or starting
};

worker_pool::worker_pool(platform::system& os, std::size_t most)
    : os_(os), state_(std::make_shared<state>(most)) {}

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
  for (;;) {
    {
      kv::mutex_lock lock(state_->mu);
      if (state_->jobs.size() <= state_->idle || state_->threads >= state_->most) return true;
      // Counted before it runs, so that a burst of submits starts one thread per job, not more.
      ++state_->threads;
      ++state_->idle;
    }
    if (!platform::start_detached(os_, [shared = state_] { run(shared); })) {
      kv::mutex_lock lock(state_->mu);
      --state_->threads;
      --state_->idle;
      return false;
    }
  }
}

void worker_pool::run(const std::shared_ptr<state>& shared) {
  state& s = *shared;
  for (;;) {
    std::function<void()> job;
    {
      kv::mutex_lock lock(s.mu);
      auto deadline = std::chrono::steady_clock::now() + kWorkerKeep;
      while (s.jobs.empty()) {
        if (s.ready.wait_until(s.mu, deadline) == std::cv_status::timeout && s.jobs.empty()) {
          --s.idle;
          --s.threads;
          return;
        }
      }
      --s.idle;
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    job();
    kv::mutex_lock lock(s.mu);
    ++s.idle;
  }
}

}  // namespace kv::http::detail
