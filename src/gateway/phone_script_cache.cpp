#include "gateway/phone_script_cache.h"

#include <utility>

#include "gateway/phone_rewrite.h"

namespace kv::gateway {

std::string phone_script_cache::take_buffer() {
  std::string buffer = std::move(spare_);
  buffer.clear();
  return buffer;
}

http::shared_body phone_script_cache::shared(std::string body) const {
  return http::shared_body(new std::string(std::move(body)),
                           [back = returned_](std::string* dropped) {
                             {
                               kv::mutex_lock lock(back->mu);
                               back->memory.swap(*dropped);
                             }
                             delete dropped;
                           });
}

http::shared_body phone_script_cache::rewritten(std::string fetched, std::string_view appended,
                                                bool same_as_kept, replacement_scan* arrived) {
  if (!rewritten_ || !(same_as_kept || fetched == source_)) {
    // A body handed out never changes: the rewrite goes into memory that none holds any more.
    std::string memory;
    {
      kv::mutex_lock lock(returned_->mu);
      memory.swap(returned_->memory);
    }
    if (arrived != nullptr) {
      rewrite_phone_script(fetched, appended, memory, *arrived);
    } else {
      rewrite_phone_script(fetched, appended, memory);
    }
    rewritten_ = shared(std::move(memory));
    std::swap(source_, fetched);
  }
  // Whichever buffer is not kept as source_ is lent to the next fetch.
  spare_ = std::move(fetched);
  return rewritten_;
}

}  // namespace kv::gateway
