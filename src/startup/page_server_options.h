// The launcher's page server options: the transport's own limits (http_server.h), the longest
// body the cabinet routes forward, and the handler's word on which requests may block and on how
// large each answer may be.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "gateway/upstream.h"
#include "http/http_server.h"

namespace kv::startup {

inline http::server_options page_server_options(
    std::function<bool(const http::request&)> may_block = {},
    std::function<std::size_t(const http::request&)> answer_bound = {}) {
  http::server_options options;
  options.may_block = std::move(may_block);
  options.answer_bound = std::move(answer_bound);
  // The server reads a body before the route runs; the cabinet routes refuse one of this size.
  options.body_limit = gateway::kUpstreamBodyLimit;
  return options;
}

}  // namespace kv::startup
