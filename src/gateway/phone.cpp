#include "gateway/phone.h"

namespace kv::gateway {

void phone_asset(route& route) { http::error(route.w, 404, "404 page not found"); }

}  // namespace kv::gateway
