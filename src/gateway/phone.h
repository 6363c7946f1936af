// The phone page's script, style sheet and data, fetched from the cabinet site; the script and
// the style sheet are adapted to the launcher's frame on the way.
#pragma once

#include "gateway/world.h"

namespace kv::gateway {

void phone_asset(route& route);  // GET "phone.js", "phone.css" or "phone-data"

}  // namespace kv::gateway
