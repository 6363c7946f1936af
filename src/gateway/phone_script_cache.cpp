#include "gateway/phone_script_cache.h"

#include <utility>

#include "gateway/phone_rewrite.h"

namespace kv::gateway {

std::string phone_script_cache::take_buffer() {
  std::string buffer = std::move(spare_);
  buffer.clear();
  return buffer;
}

http::shared_body phone_script_cache::rewritten(std::string fetched, std::string_view appended) {
  if (!rewritten_ || fetched != source_) {
    // An answer still being sent holds the last rewrite: that one is left to it. A new body can
    // only be taken from here, under the lock that guards the cache, so a count of one stays one.
    if (!rewritten_ || rewritten_.use_count() > 1) rewritten_ = std::make_shared<std::string>();
    rewrite_phone_script(fetched, appended, *rewritten_);
    std::swap(source_, fetched);
  }
  // Whichever buffer is not kept as source_ is lent to the next fetch.
  spare_ = std::move(fetched);
  return rewritten_;
}

}  // namespace kv::gateway
