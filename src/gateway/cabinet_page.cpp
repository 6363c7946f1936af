#include "gateway/cabinet_page.h"

namespace kv::gateway {

void app_root(route& route) { http::error(route.w, 404, "404 page not found"); }
void sign_in_out(route& route) { http::error(route.w, 404, "404 page not found"); }
void phone_data_post(route& route) { http::error(route.w, 404, "404 page not found"); }

}  // namespace kv::gateway
