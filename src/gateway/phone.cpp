#include "gateway/phone.h"

#include "assets.h"
#include "gateway/phone_rewrite.h"

namespace kv::gateway {
namespace {

void phone_script(route& route) {
  world& world = route.world;
  upstream_result upstream = world.request(route.rest, nullptr, std::move(world.fetched_script));
  if (upstream.status != 200) {
    http::error(route.w, upstream.status, "Обновите раздел");
    return;
  }
  route.w.header().set("Content-Type", "application/javascript; charset=utf-8");
  if (!world.has_rewrite || upstream.body != world.rewritten_from) {
    rewrite_phone_script(upstream.body, kv::embedded::compact_js, world.rewritten_script);
    std::swap(world.rewritten_from, upstream.body);
    world.has_rewrite = true;
  }
  route.w.write(200, world.rewritten_script);
  // The buffer not kept as rewritten_from is lent to the next fetch.
  world.fetched_script = std::move(upstream.body);
}

}  // namespace

void phone_asset(route& route) {
  if (route.rest == "phone.js") return phone_script(route);
  upstream_result upstream = route.world.request(route.rest, nullptr);
  if (upstream.status != 200) {
    http::error(route.w, upstream.status, "Обновите раздел");
    return;
  }
  std::string body = std::move(upstream.body);
  if (route.rest == "phone.css") {
    route.w.header().set("Content-Type", "text/css; charset=utf-8");
    body.append(kv::embedded::compact_css);
  } else {
    route.w.header().set("Content-Type", "application/json");
  }
  route.w.write(200, body);
}

}  // namespace kv::gateway
