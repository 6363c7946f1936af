#include "startup/alert.h"

#include "platform/dialog.h"
#include "platform/log.h"

namespace kv::startup {

void alert(const std::string& text) {
  log::error("alert: " + text);
  platform::show_error_box(text);
}

}  // namespace kv::startup
