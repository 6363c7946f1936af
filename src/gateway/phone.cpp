#include "gateway/phone.h"

#include "assets.h"
#include "gateway/phone_rewrite.h"

namespace kv::gateway {

void phone_asset(route& route) {
  upstream_result upstream = route.world.request(route.rest, nullptr);
  if (upstream.status != 200) {
    http::error(route.w, upstream.status, "Обновите раздел");
    return;
  }
  if (route.rest == "phone.js") {
    route.w.header().set("Content-Type", "application/javascript; charset=utf-8");
    std::string& script = route.world.phone_script;
    rewrite_phone_script(upstream.body, kv::embedded::compact_js, script);
    route.w.write(200, script);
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
