#include "gateway/phone_script_cache.h"

#include <utility>

#include "gateway/phone_rewrite.h"

namespace kv::gateway {

std::string phone_script_cache::take_buffer() {
  std::string buffer = std::move(spare_);
  buffer.clear();
  return buffer;
}

const std::string& phone_script_cache::rewritten(std::string fetched, std::string_view appended) {
  if (!has_rewrite_ || fetched != source_) {
    rewrite_phone_script(fetched, appended, rewritten_);
    std::swap(source_, fetched);
    has_rewrite_ = true;
  }
  // Whichever buffer is not kept as source_ is lent to the next fetch.
  spare_ = std::move(fetched);
  return rewritten_;
}

}  // namespace kv::gateway
