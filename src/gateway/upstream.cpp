#include "gateway/upstream.h"

namespace kv::gateway {

struct upstream_client::state {};
upstream_client::upstream_client(cabinet_settings, std::string) {}
upstream_client::~upstream_client() = default;
upstream_result upstream_client::request(std::string_view, http::request*) { return {502, ""}; }

}  // namespace kv::gateway
