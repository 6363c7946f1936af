// The process entry on the Linux host, where the log's lines also go to standard error.
#include "platform/exit.h"
#include "platform/log.h"
#include "startup/main.h"

int main() {
  kv::log::write_to_standard_error(true);
  int status = kv::startup::main();
  // The page server's threads are still running; see platform/exit.h.
  kv::platform::exit_now(status);
}
