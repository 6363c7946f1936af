// Skin images and the four document pages: cabinet answers passed on under a type of their own.
#pragma once

#include "gateway/world.h"

namespace kv::gateway {

void skin(route& route);      // GET "skin/<1-3 digits>.png"
void document(route& route);  // GET "finance", "stats", "property" or "organization"

}  // namespace kv::gateway
