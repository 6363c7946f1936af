// The launcher's one way to set up an HTTPS exchange through libcurl, for the cabinet client and
// the update check alike: libcurl's global state made once for the process, https and nothing
// else (redirects included), no signals, an extra CA file beside the system's store, and one time
// rule. A whole exchange must be over within kHttpsLimit; a stream (a download) must connect
// within kHttpsLimit and fails once no byte has come for its stall limit.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>

namespace kv::platform {

inline constexpr std::chrono::seconds kHttpsLimit{14};

// Makes libcurl refuse the options for which it answers true, as a libcurl out of memory or built
// without a feature would: for tests of the callers' own failures. The program gives none.
using curl_option_refusal = std::function<bool(int curl_option)>;

enum class https_wait {
  whole_exchange,  // the exchange, from the connection to the last byte, within `limit`
  while_arriving,  // the connection within `limit`, then as long as a byte comes every `stall`
};

struct https_rules {
  std::string ca_file;  // extra CA file trusted beside the system's store; "" for none
  https_wait wait = https_wait::whole_exchange;
  std::chrono::milliseconds limit = kHttpsLimit;
  std::chrono::seconds stall = kHttpsLimit;  // whole seconds, as libcurl counts them
  long redirects = 0;  // how many https redirects are followed; 0 hands a redirect back
};

// A libcurl easy handle for the life of the object, made after libcurl's global state (which
// stays for the process). get() is null when libcurl could not make one.
class curl_handle {
 public:
  curl_handle();
  ~curl_handle();
  curl_handle(const curl_handle&) = delete;
  curl_handle& operator=(const curl_handle&) = delete;

  CURL* get() const { return curl_; }

 private:
  CURL* curl_ = nullptr;
};

// curl_easy_setopt, unless `refuse` says no.
template <typename Value>
CURLcode set_curl_option(CURL* curl, const curl_option_refusal& refuse, CURLoption option,
                         Value value) {
  if (refuse && refuse(option)) return CURLE_BAD_FUNCTION_ARGUMENT;
  return curl_easy_setopt(curl, option, value);
}

// Sets what every exchange of the launcher carries on `curl` for its next exchange: `url`, the
// error text's buffer `error_text` (both must live through the exchange), and `rules`. False when
// an option is refused; the handle then wants curl_easy_reset before it is used again.
bool set_https_exchange(CURL* curl, const std::string& url, const https_rules& rules,
                        char (&error_text)[CURL_ERROR_SIZE],
                        const curl_option_refusal& refuse = {});

}  // namespace kv::platform
