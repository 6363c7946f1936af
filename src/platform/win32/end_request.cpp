// On Windows the system's requests to end come to the launcher's window as messages; its shell
// (window/win32) ends the run as a close does. There is nothing to take here.
#include "platform/end_request.h"

namespace kv::platform {

bool take_end_requests() {
  return true;
}

bool end_requested() {
  return false;
}

std::string end_request_name() {
  return {};
}

int end_request_descriptor() {
  return -1;
}

}  // namespace kv::platform
