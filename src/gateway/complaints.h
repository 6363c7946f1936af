// The complaint routes: complaint pages and posts, and the evidence files under them.
#pragma once

#include <string>
#include <string_view>

#include "gateway/world.h"

namespace kv::gateway {

void complaint_post(route& route);  // POST "complaints" or "complaints/admin" from the page server
void complaint_get(route& route);   // GET of a path the complaints pattern admits

// The complaint page made of a cabinet body: the style and the back link to `capability`, then the
// body with the world's complaint links (under `root`) moved under `capability` and every other
// link into the cabinet site pointed at `capability` itself.
std::string complaint_page(std::string_view body, std::string_view root,
                           std::string_view capability);

}  // namespace kv::gateway
