#include "gateway/content.h"

namespace kv::gateway {

void complaint_post(route& route) { http::error(route.w, 404, "404 page not found"); }
void complaint_get(route& route) { http::error(route.w, 404, "404 page not found"); }
void skin(route& route) { http::error(route.w, 404, "404 page not found"); }
void document(route& route) { http::error(route.w, 404, "404 page not found"); }

}  // namespace kv::gateway
