// HTTPS GETs for the update check, through the launcher's one HTTPS set-up (platform/https.h:
// https only, redirects too, and its time rule), with up to five redirects followed and a bound on
// what is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/https.h"

namespace kv::update {

struct fetch_settings {
  std::string ca_file;  // extra CA file trusted beside the system's store; "" for none
  // A small answer (the feed, its signature) must be complete within this.
  std::chrono::milliseconds exchange_timeout = platform::kHttpsLimit;
  // A download may take as long as it keeps coming: the connection must be made within
  // exchange_timeout, and it fails when no byte arrives for stall_timeout (whole seconds).
  std::chrono::seconds stall_timeout = platform::kHttpsLimit;
};

struct fetched {
  bool ok = false;
  bool over_limit = false;  // the answer was larger than the limit
  std::string error;        // for the log, when not ok
  std::string body;
};

// The body of a 200 answer to GET `url`, of at most `limit` bytes.
fetched fetch_text(const std::string& url, std::size_t limit, const fetch_settings& settings);

// Streams the body of a 200 answer to GET `url` into `sink`, which returns false to stop; a body
// over `limit` bytes is cut off and fails.
struct streamed {
  bool ok = false;
  bool over_limit = false;
  std::string error;
  std::uint64_t bytes = 0;
};
streamed fetch_to(const std::string& url, std::uint64_t limit,
                  const std::function<bool(std::string_view piece)>& sink,
                  const fetch_settings& settings);

}  // namespace kv::update
