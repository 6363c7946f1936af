#include <string>

#include "platform/crash.h"
#include "platform/log.h"

namespace kv::platform {

void prepare_crash_reports() {
  install_crash_handler();
  log::set_open_observer([](const std::string& folder) { report_crashes_to(folder); });
#ifdef KV_CRASH_TRIGGER
  start_crash_trigger();
#endif
}

}  // namespace kv::platform
