#include "gateway/world.h"

namespace kv::gateway {

std::optional<std::string_view> app_title(std::string_view) { return std::nullopt; }
upstream_result world::request(std::string_view path, http::request* incoming) {
  return client->request(path, incoming);
}
void world::ServeHTTP(http::response& w, http::request&) { http::error(w, 404, "404 page not found"); }
std::unique_ptr<world> makeWorld(std::string, std::string, const cabinet_settings&,
                                 friends::friends_app&) {
  return nullptr;
}

}  // namespace kv::gateway
