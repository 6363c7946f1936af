// The clean-up list: each step is registered right after the resource that it releases exists,
// and all registered steps run on every way out, the last registered first.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kv::base {

class cleanups {
 public:
  cleanups() = default;
  cleanups(const cleanups&) = delete;
  cleanups& operator=(const cleanups&) = delete;
  ~cleanups() { run(); }

  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

  // Runs every registered step once, the last registered first.
  void run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace kv::base
