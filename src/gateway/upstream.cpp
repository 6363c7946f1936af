#include "gateway/upstream.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "platform/https.h"

namespace kv::gateway {
namespace {

constexpr std::string_view kNoConnection = "Нет связи с кабинетом";
constexpr std::string_view kReadError = "Ошибка загрузки";

// What one exchange has seen of the answer so far.
struct exchange {
  bool head_complete = false;  // the end of a final (non-1xx) response head has arrived
  int head_status = 0;         // status of the head being read
  bool cut = false;            // the body reached the limit and the rest was refused
  std::string body;
  std::string_view expected;                  // what the body is compared with as it arrives
  bool as_expected = true;                    // every byte so far is the expected one at its place
  const arrival_watch* on_arrival = nullptr;  // told of the body after each piece of it
};

void compare_arriving(exchange& seen, const char* data, std::size_t length) {
  if (!seen.as_expected) return;
  const std::size_t at = seen.body.size();
  seen.as_expected = length <= seen.expected.size() - std::min(at, seen.expected.size()) &&
                     std::memcmp(seen.expected.data() + at, data, length) == 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& seen = *static_cast<exchange*>(user);
  std::string_view line(data, size * count);
  if (seen.head_complete) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    seen.head_status = status;
  } else if (line == "\r\n" || line == "\n") {
    if (seen.head_status >= 200) seen.head_complete = true;
  } else if (line.size() > 15 && base::iequals(line.substr(0, 15), "Content-Length:")) {
    // Room for the announced body at once (never past the limit): growing the body as it
    // arrives would copy a large answer several times over.
    std::string_view digits = line.substr(15);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
    std::size_t length = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error == std::errc() && end != digits.data()) {
      seen.body.reserve(std::min(length, kUpstreamBodyLimit));
    }
  }
  return line.size();
}

// Keeps the first kUpstreamBodyLimit bytes. Once the limit is reached the transfer is ended
// (returning short makes curl stop), which the caller treats as a complete, cut body.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& seen = *static_cast<exchange*>(user);
  std::size_t length = size * count;
  std::size_t room = kUpstreamBodyLimit - seen.body.size();
  const bool cut = length > room;
  if (cut) length = room;
  compare_arriving(seen, data, length);
  seen.body.append(data, length);
  if (length > 0 && seen.on_arrival != nullptr && *seen.on_arrival) {
    (*seen.on_arrival)(seen.body, seen.as_expected);
  }
  if (cut) {
    seen.cut = true;
    return 0;
  }
  return length;
}

// A header line for curl. "Name;" sends the field with an empty value ("Name:" would drop it).
std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
    return line;
  }
  line += ": ";
  for (char c : value) {
    if (c != '\r' && c != '\n') line.push_back(c);
  }
  return line;
}

struct header_slist {
  curl_slist* list = nullptr;
  ~header_slist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

// Turns on the handle's in-memory cookie engine for the handle's whole life: the engine and its
// cookies are kept by curl_easy_reset, so it is done once, not per exchange. Not with
// CURLOPT_COOKIEFILE "": that option's list of file names is one of the options, and
// curl_easy_reset (libcurl 7.88) drops the list without freeing it, 17 bytes for every exchange.
// Handing over a cookie line enables the engine as well; the placeholder is erased at once.
bool enable_cookie_engine(CURL* curl, const platform::curl_option_refusal& refuse) {
  return platform::set_curl_option(curl, refuse, CURLOPT_COOKIELIST,
                                   "invalid\tFALSE\t/\tFALSE\t0\tkv\t0") == CURLE_OK &&
         platform::set_curl_option(curl, refuse, CURLOPT_COOKIELIST, "ALL") == CURLE_OK;
}

}  // namespace

struct upstream_client::state {
  cabinet_settings settings;
  std::string root;
  platform::curl_option_refusal refuse;
  platform::curl_handle handle;
  bool cookies = false;  // the handle's cookie engine is on
};

upstream_client::upstream_client(cabinet_settings settings, std::string root,
                                 platform::curl_option_refusal refuse)
    : state_(std::make_unique<state>()) {
  state_->settings = std::move(settings);
  state_->root = std::move(root);
  state_->refuse = std::move(refuse);
  state_->cookies =
      state_->handle.get() != nullptr && enable_cookie_engine(state_->handle.get(), state_->refuse);
}

upstream_client::~upstream_client() = default;

upstream_result upstream_client::request(const upstream_request& outgoing, std::string buffer) {
  CURL* curl = state_->handle.get();
  if (!state_->cookies) return {502, std::string(kNoConnection), "no curl handle"};
  // Every option is set afresh for each exchange; the reset keeps the cookie engine with its
  // cookies and the connections of the handle.
  curl_easy_reset(curl);

  const cabinet_settings& settings = state_->settings;
  std::string url = settings.origin + state_->root + std::string(outgoing.path);
  exchange seen;
  char error_text[CURL_ERROR_SIZE] = {};
  seen.body = std::move(buffer);
  seen.body.clear();
  seen.expected = outgoing.expected_body;
  seen.on_arrival = &outgoing.on_arrival;
  header_slist headers;
  // A redirect is the cabinet's answer, handed back to the browser as it came.
  platform::https_rules rules;
  rules.ca_file = settings.ca_file;
  bool ok = platform::set_https_exchange(curl, url, rules, error_text, state_->refuse);
  auto set = [&](CURLoption option, auto value) {
    if (platform::set_curl_option(curl, state_->refuse, option, value) != CURLE_OK) ok = false;
  };

  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &seen);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &seen);

  // curl's own defaults that the cabinet must not see.
  ok = ok && headers.add("Accept:") && headers.add("Expect:");
  if (outgoing.method != "POST") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    ok = ok && headers.add(header_line("Origin", settings.origin)) &&
         headers.add(header_line("Referer", settings.origin + state_->root)) &&
         headers.add(header_line("Content-Type", outgoing.content_type));
    for (const auto& [name, value] : outgoing.headers) {
      ok = ok && headers.add(header_line(name, value));
    }
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(outgoing.body.size()));
    // Never a null pointer: with none, curl would read the body from standard input.
    set(CURLOPT_POSTFIELDS, outgoing.body.empty() ? "" : outgoing.body.data());
  }
  set(CURLOPT_HTTPHEADER, headers.list);
  if (!ok) {
    curl_easy_reset(curl);
    return {502, std::string(kNoConnection), "curl refused an option"};
  }

  CURLcode outcome = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Drop the pointers into this call's locals before they go out of scope.
  curl_easy_reset(curl);
  bool cut_short = outcome == CURLE_WRITE_ERROR && seen.cut;
  if (outcome != CURLE_OK && !cut_short) {
    std::string failure = error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome);
    if (!seen.head_complete) return {502, std::string(kNoConnection), std::move(failure)};
    return {502, std::string(kReadError), std::move(failure)};
  }
  const bool as_expected =
      seen.as_expected && !seen.cut && seen.body.size() == seen.expected.size();
  return {static_cast<int>(status), std::move(seen.body), "", as_expected};
}

}  // namespace kv::gateway
