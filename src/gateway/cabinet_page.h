// The cabinet page and sign-in: the app root (phone page or login page), sign-in and sign-out
// forwarded to the cabinet site, and the phone page's data posts.
#pragma once

#include "gateway/world.h"

namespace kv::gateway {

void app_root(route& route);         // GET, empty rest path
void sign_in_out(route& route);      // POST "login" or "logout"
void phone_data_post(route& route);  // POST "phone-data"

}  // namespace kv::gateway
