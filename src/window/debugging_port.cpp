#include "window/debugging_port.h"

#include <optional>
#include <string>

#include "platform/environment.h"

namespace kv::window {

int remote_debugging_port(std::string_view variable) {
  if (variable.empty()) return 0;
  std::optional<std::string> value = platform::environment_variable(std::string(variable));
  if (!value || value->empty() || value->size() > 5) return 0;
  int port = 0;
  for (char digit : *value) {
    if (digit < '0' || digit > '9') return 0;
    port = port * 10 + (digit - '0');
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace kv::window
