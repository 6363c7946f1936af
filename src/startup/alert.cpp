#include "startup/alert.h"

#include "platform/dialog.h"

namespace kv::startup {

void alert(const std::string& text) {
  platform::show_error_box(text);
}

}  // namespace kv::startup
