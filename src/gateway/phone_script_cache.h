// The phone script as the cabinet last sent it and as rewritten for the frame. The cabinet sends
// the same script again and again: comparing it with the one kept costs a fraction of rewriting
// it, and the buffers are reused, so that a large script does not ask the system for fresh pages
// at every request. Not thread-safe: a world's `mu` guards its cache.
#pragma once

#include <string>
#include <string_view>

namespace kv::gateway {

class phone_script_cache {
 public:
  // An empty string that holds the memory an earlier fetch left behind, to lend to the next one.
  std::string take_buffer();

  // The rewritten form of `fetched` followed by `appended`: the one kept when `fetched` is the
  // script it was made from, else made anew and kept. A cache serves one `appended` text, the
  // same at every call. The memory of `fetched` is kept for take_buffer.
  const std::string& rewritten(std::string fetched, std::string_view appended);

 private:
  std::string spare_;
  std::string source_;  // the fetched script that rewritten_ was made from
  std::string rewritten_;
  bool has_rewrite_ = false;
};

}  // namespace kv::gateway
