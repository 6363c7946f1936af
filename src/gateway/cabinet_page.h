// The cabinet page and sign-in: the app root (phone page or login page), sign-in and sign-out
// forwarded to the cabinet site, the phone page's data posts, and the login page's own script.
#pragma once

#include "gateway/world.h"

namespace kv::gateway {

void app_root(route& route);         // GET, empty rest path
void sign_in_out(route& route);      // POST "login" or "logout"
void phone_data_post(route& route);  // POST "phone-data"
void login_script(route& route);     // GET "login.js": the login page's script, from the program

}  // namespace kv::gateway
