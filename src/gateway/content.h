// Complaint pages, evidence files, skin images and the four document routes.
#pragma once

#include "gateway/world.h"

namespace kv::gateway {

void complaint_post(route& route);  // POST "complaints" or "complaints/admin" from the page server
void complaint_get(route& route);   // GET of a path the complaints pattern admits
void skin(route& route);            // GET "skin/<1-3 digits>.png"
void document(route& route);        // GET "finance", "stats", "property" or "organization"

}  // namespace kv::gateway
