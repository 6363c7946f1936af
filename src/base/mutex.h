// A mutex that clang's thread-safety analysis can follow (-Wthread-safety): members name the lock
// that guards them with KV_GUARDED_BY(mu_), functions the locks they need with KV_REQUIRES(mu_).
// Under other compilers the attributes vanish and the types are plain std::mutex wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

#define KV_CAPABILITY(x) KV_THREAD_ANNOTATION(capability(x))
#define KV_SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
#define KV_GUARDED_BY(x) KV_THREAD_ANNOTATION(guarded_by(x))
#define KV_PT_GUARDED_BY(x) KV_THREAD_ANNOTATION(pt_guarded_by(x))
#define KV_REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KV_EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KV_ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KV_TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KV_RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION(lock_returned(x))
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kv {

class KV_CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() KV_ACQUIRE() { native_.lock(); }
  void unlock() KV_RELEASE() { native_.unlock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return native_.try_lock(); }

 private:
  friend class condition_variable;
  std::mutex native_;
};

// Holds `mu` for its scope.
class KV_SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& mu) KV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutex_lock() KV_RELEASE() { mu_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& mu_;
};

// A condition variable over kv::mutex; wait() is called with the mutex held, as the analysis sees.
class condition_variable {
 public:
  void wait(mutex& mu) KV_REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.native_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  template <class Predicate>
  void wait(mutex& mu, Predicate ready) KV_REQUIRES(mu) {
    while (!ready()) wait(mu);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      KV_REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.native_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    return status;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kv
