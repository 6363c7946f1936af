// The process entry on the Linux host, where the log's lines also go to standard error.
#include "platform/log.h"
#include "startup/main.h"

int main() {
  kv::log::write_to_standard_error(true);
  return kv::startup::main();
}
