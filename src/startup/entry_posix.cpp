// The process entry on the Linux host.
#include "platform/exit.h"
#include "startup/main.h"

int main() {
  int status = kv::startup::main();
  // The page server's threads are still running; see platform/exit.h.
  kv::platform::exit_now(status);
}
