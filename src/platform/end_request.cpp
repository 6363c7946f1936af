#include "platform/end_request.h"

#include "platform/log.h"

namespace kv::platform {

void log_end_request(std::string_view where) {
  std::string request = end_request_name();
  log::info("end requested" + (request.empty() ? "" : " by " + request) + ", " +
            std::string(where));
}

}  // namespace kv::platform
