#include "gateway/skins_and_documents.h"

#include "gateway/mime_sniff.h"

namespace kv::gateway {

void skin(route& route) {
  upstream_result upstream = route.world.request(route.rest, nullptr);
  if (upstream.status != 200 || sniff_content_type(upstream.body) != "image/png") {
    http::error(route.w, 403, "Нет доступа");
    return;
  }
  route.w.header().set("Content-Type", "image/png");
  route.w.write(200, std::move(upstream.body));
}

void document(route& route) {
  upstream_result upstream = route.world.request(route.rest, nullptr);
  route.w.header().set("Content-Type", "text/plain; charset=utf-8");
  route.w.write(upstream.status, std::move(upstream.body));
}

}  // namespace kv::gateway
