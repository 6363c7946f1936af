#include "platform/https.h"

#include <cstdlib>
#include <mutex>

namespace kv::platform {
namespace {

// libcurl's global state is made before the first handle and never torn down: handles live in
// threads that the process does not join at its end.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

}  // namespace

curl_handle::curl_handle() {
  init_curl_once();
  curl_ = curl_easy_init();
}

curl_handle::~curl_handle() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

bool set_https_exchange(CURL* curl, const std::string& url, const https_rules& rules,
                        char (&error_text)[CURL_ERROR_SIZE], const curl_option_refusal& refuse) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (ok && set_curl_option(curl, refuse, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_ERRORBUFFER, &error_text[0]);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, rules.redirects > 0 ? 1L : 0L);
  if (rules.redirects > 0) set(CURLOPT_MAXREDIRS, rules.redirects);
  set(CURLOPT_NOSIGNAL, 1L);
  const long limit = static_cast<long>(rules.limit.count());
  set(CURLOPT_CONNECTTIMEOUT_MS, limit);
  if (rules.wait == https_wait::whole_exchange) {
    set(CURLOPT_TIMEOUT_MS, limit);
  } else {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(rules.stall.count()));
  }
  if (!rules.ca_file.empty()) set(CURLOPT_CAINFO, rules.ca_file.c_str());
  return ok;
}

}  // namespace kv::platform
