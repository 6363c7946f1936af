#include "platform/exit.h"

#include <unistd.h>

#include <cstdio>

namespace kv::platform {

void exit_now(int status) {
  std::fflush(nullptr);
  // _exit, unlike exit, runs neither atexit handlers nor the destructors of static objects.
  ::_exit(status);
}

}  // namespace kv::platform
