// Built into development builds only (see crash.h); the release program has no way to crash on
// purpose.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/crash.h"

namespace kv::platform {

void start_crash_trigger() {
  const char* variable = std::getenv("KV_CRASH_TRIGGER_FILE");
  if (variable == nullptr || *variable == '\0') return;
  std::thread([path = std::filesystem::path(variable)] {
    std::error_code ignored;
    while (!std::filesystem::exists(path, ignored)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A real store through a null pointer (an access violation, SIGSEGV), which the compiler
    // cannot turn into a trap instruction.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }).detach();
}

}  // namespace kv::platform
