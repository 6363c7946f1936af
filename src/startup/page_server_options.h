// The launcher's page server options: a request head must arrive within 4 s, a kept-alive
// connection waits 30 s for its next request, and request heads are limited to 1 MiB.
#pragma once

#include <chrono>

#include "http/http_server.h"

namespace kv::startup {

inline http::server_options page_server_options() {
  http::server_options options;
  options.header_read_timeout = std::chrono::seconds(4);
  options.idle_timeout = std::chrono::seconds(30);
  options.header_limit = std::size_t{1} << 20;
  return options;
}

}  // namespace kv::startup
