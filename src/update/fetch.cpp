#include "update/fetch.h"

#include <curl/curl.h>

#include "platform/https.h"

namespace kv::update {
namespace {

struct transfer {
  std::uint64_t limit = 0;
  std::uint64_t bytes = 0;
  bool over = false;     // the answer went past `limit`
  bool refused = false;  // the sink asked to stop
  const std::function<bool(std::string_view)>* sink = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& seen = *static_cast<transfer*>(user);
  std::size_t length = size * count;
  if (length > seen.limit - seen.bytes) {
    seen.over = true;
    return 0;
  }
  if (!(*seen.sink)(std::string_view(data, length))) {
    seen.refused = true;
    return 0;
  }
  seen.bytes += length;
  return length;
}

streamed run(const std::string& url, std::uint64_t limit,
             const std::function<bool(std::string_view)>& sink, const fetch_settings& settings,
             bool whole_exchange_limit) {
  streamed result;
  platform::curl_handle handle;
  CURL* curl = handle.get();
  if (curl == nullptr) {
    result.error = "no curl handle";
    return result;
  }
  transfer seen;
  seen.limit = limit;
  seen.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};
  platform::https_rules rules;
  rules.ca_file = settings.ca_file;
  rules.wait = whole_exchange_limit ? platform::https_wait::whole_exchange
                                    : platform::https_wait::while_arriving;
  rules.limit = settings.exchange_timeout;
  rules.stall = settings.stall_timeout;
  rules.redirects = 5;
  bool ok = platform::set_https_exchange(curl, url, rules, error_text);
  // An error page is never taken for the body.
  ok = ok && curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
       curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
       curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen) == CURLE_OK;
  if (!ok) {
    result.error = "curl refused an option";
    return result;
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.bytes = seen.bytes;
  result.over_limit = seen.over;
  if (seen.over) {
    result.error = "larger than " + std::to_string(limit) + " bytes";
  } else if (seen.refused) {
    result.error = "cannot be written";
  } else if (code != CURLE_OK) {
    result.error = std::string(curl_easy_strerror(code)) +
                   (error_text[0] != '\0' ? std::string(": ") + error_text : std::string());
  } else if (status != 200) {
    result.error = "status " + std::to_string(status);
  } else {
    result.ok = true;
  }
  return result;
}

}  // namespace

fetched fetch_text(const std::string& url, std::size_t limit, const fetch_settings& settings) {
  fetched result;
  std::function<bool(std::string_view)> keep = [&result](std::string_view piece) {
    result.body.append(piece);
    return true;
  };
  streamed done = run(url, limit, keep, settings, true);
  result.ok = done.ok;
  result.over_limit = done.over_limit;
  result.error = done.error;
  if (!result.ok) result.body.clear();
  return result;
}

streamed fetch_to(const std::string& url, std::uint64_t limit,
                  const std::function<bool(std::string_view piece)>& sink,
                  const fetch_settings& settings) {
  return run(url, limit, sink, settings, false);
}

}  // namespace kv::update
