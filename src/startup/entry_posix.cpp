// The process entry on the Linux host, where the log's lines also go to standard error. A fatal
// signal is reported in the log (platform/crash.h); SIGTERM, SIGINT and SIGHUP end the run through
// its teardown (platform/end_request.h).
#include "platform/crash.h"
#include "platform/end_request.h"
#include "platform/exit.h"
#include "platform/log.h"
#include "startup/main.h"

int main() {
  kv::platform::prepare_crash_reports();
  kv::log::write_to_standard_error(true);
  if (!kv::platform::take_end_requests()) {
    kv::log::warning("the system's requests to end cannot be taken");
  }
  int status = kv::startup::main();
  // The page server's threads are still running; see platform/exit.h.
  kv::platform::exit_now(status);
}
