#include "gateway/http_server.h"

namespace kv::http {

void serve(platform::native_socket, handler, server_options) {}

}  // namespace kv::http
