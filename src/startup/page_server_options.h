// The launcher's page server options: the transport's own limits (http_server.h), the longest
// body the cabinet routes forward, and the handler's word on which requests may block.
#pragma once

#include <functional>
#include <utility>

#include "gateway/upstream.h"
#include "http/http_server.h"

namespace kv::startup {

inline http::server_options page_server_options(
    std::function<bool(const http::request&)> may_block = {}) {
  http::server_options options;
  options.may_block = std::move(may_block);
  // The server reads a body before the route runs; the cabinet routes refuse one of this size.
  options.body_limit = gateway::kUpstreamBodyLimit;
  return options;
}

}  // namespace kv::startup
