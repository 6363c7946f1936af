// The phone script as the cabinet last sent it and as rewritten for the frame, the rewrite held as
// a shared, unchanging answer body that every answer sends without a copy. The cabinet sends the
// same script again and again: comparing it with the one kept costs a fraction of rewriting it.
// The buffers are reused (a rewrite's own once no answer holds it any more: the last holder,
// whatever its thread, gives its memory back), so that a large script does not ask the system for
// fresh pages at every request. Not thread-safe: a world's `mu` guards its cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "gateway/phone_rewrite.h"
#include "http/http.h"

namespace kv::gateway {

class phone_script_cache {
 public:
  // An empty string that holds the memory an earlier fetch left behind, to lend to the next one.
  std::string take_buffer();

  // The script the kept rewrite was made from ("" before the first call), for a fetch to compare
  // its answer with while it arrives. Valid until the next call of rewritten().
  std::string_view kept_script() const { return source_; }

  // The rewritten form of `fetched` followed by `appended`: the one kept when `fetched` is the
  // script it was made from, else made anew and kept. A cache serves one `appended` text, the
  // same at every call. The memory of `fetched` is kept for take_buffer. A body handed out never
  // changes, whatever later calls are given. `same_as_kept` says that `fetched` is known to be
  // kept_script(), byte for byte, which spares the comparison. `arrived`, when given, is a scan
  // of phone_replacements() that has been advancing over `fetched` as it arrived, which a rewrite
  // goes on with rather than scanning it anew.
  http::shared_body rewritten(std::string fetched, std::string_view appended,
                              bool same_as_kept = false, replacement_scan* arrived = nullptr);

 private:
  // The memory of a rewrite that no answer holds any more, given back by its last holder.
  struct returned {
    kv::mutex mu;  // guards `memory`, which the thread dropping a body's last hold fills
    std::string memory KV_GUARDED_BY(mu);
  };

  http::shared_body shared(std::string body) const;

  std::string spare_;
  std::string source_;           // the fetched script that rewritten_ was made from
  http::shared_body rewritten_;  // null until the first call
  std::shared_ptr<returned> returned_ = std::make_shared<returned>();  // lives as long as a body
};

}  // namespace kv::gateway
