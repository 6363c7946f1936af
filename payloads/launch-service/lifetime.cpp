#include "lifetime.h"

namespace kv::launch_service {

bool should_end(const lifetime& life, const lifetime_limits& limits, clock::time_point now) {
  if (!life.last_contact) return now - life.started >= limits.no_page;
  return now - *life.last_contact >= limits.idle;
}

}  // namespace kv::launch_service
