// The process entry on the Linux host.
#include "startup/main.h"

int main() {
  return kv::startup::main();
}
