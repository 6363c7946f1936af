#include "update/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace kv::update {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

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

struct easy_handle {
  CURL* curl = curl_easy_init();
  ~easy_handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

streamed run(const std::string& url, std::uint64_t limit,
             const std::function<bool(std::string_view)>& sink, const fetch_settings& settings,
             bool whole_exchange_limit) {
  init_curl_once();
  streamed result;
  easy_handle handle;
  if (handle.curl == nullptr) {
    result.error = "no curl handle";
    return result;
  }
  CURL* curl = handle.curl;
  transfer seen;
  seen.limit = limit;
  seen.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};
  auto set = [curl](CURLoption option, auto value) { curl_easy_setopt(curl, option, value); };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_NOSIGNAL, 1L);
  // An error page is never taken for the body.
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.exchange_timeout.count()));
  if (whole_exchange_limit) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.exchange_timeout.count()));
  } else {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  }
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &seen);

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
