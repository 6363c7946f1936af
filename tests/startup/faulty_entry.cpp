// The launcher's run with the system failing where the command line says, one fault per
// argument ("create_file 1 ENOSPC", see support/faulty_system.h): for the start-up failures that
// no file-system state can bring about, as root too.
#include <cstdio>

#include "platform/end_request.h"
#include "platform/exit.h"
#include "platform/log.h"
#include "startup/main.h"
#include "support/faulty_system.h"

int main(int argc, char** argv) {
  static kv::test::faulty_system* const os = new kv::test::faulty_system;
  for (int i = 1; i < argc; ++i) {
    if (!kv::test::plan_fault(*os, argv[i])) {
      std::fprintf(stderr, "not a fault: %s\n", argv[i]);
      return 2;
    }
  }
  kv::log::write_to_standard_error(true);
  if (!kv::platform::take_end_requests()) return 2;
  int status = kv::startup::main(*os);
  kv::platform::exit_now(status);
}
