#include "gateway/phone.h"

#include "assets.h"
#include "gateway/phone_rewrite.h"

namespace kv::gateway {
namespace {

void phone_script(route& route) {
  world& world = route.world;
  // Compared with the kept script while it arrives: when it is the same, nothing is left to do
  // after its last byte but to answer. A new one is scanned for the rewrite as it arrives, so
  // that after its last byte only the rest of the rewrite is left.
  replacement_scan scan(phone_replacements());
  const arrival_watch scan_new = [&scan](std::string_view arrived, bool as_expected) {
    if (!as_expected) scan.advance(arrived);
  };
  upstream_result upstream = world.request(route.rest, nullptr, world.phone_script.take_buffer(),
                                           world.phone_script.kept_script(), scan_new);
  if (upstream.status != 200) {
    http::error(route.w, upstream.status, "Обновите раздел");
    return;
  }
  route.w.header().set("Content-Type", "application/javascript; charset=utf-8");
  // Shared with the cache: the connection sends the kept rewrite itself.
  route.w.write(200,
                world.phone_script.rewritten(std::move(upstream.body), kv::embedded::compact_js,
                                             upstream.as_expected, &scan));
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
  route.w.write(200, std::move(body));
}

}  // namespace kv::gateway
