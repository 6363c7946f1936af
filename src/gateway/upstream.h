// The upstream cabinet client: one HTTPS exchange with the cabinet site through a world's own
// libcurl handle, whose in-memory cookie engine holds the world's sign-in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/https.h"

namespace kv::gateway {

struct cabinet_settings {
  std::string origin;   // "https://host" or "https://host:port", no trailing slash
  std::string ca_file;  // extra CA bundle for development builds; empty in release
};

// Status and body of one exchange, also for the client's own failures (400 or 502 with a text).
struct upstream_result {
  int status = 0;
  std::string body;
  std::string failure;  // for the client's own failures, what went wrong (curl's error text)
  // The body came whole and is upstream_request::expected_body, byte for byte.
  bool as_expected = false;
};

inline constexpr std::size_t kUpstreamBodyLimit = 6 * 1024 * 1024;

// Told of an answer's body as it arrives: the whole body so far, and whether each of its bytes is
// the expected body's at its place.
using arrival_watch = std::function<void(std::string_view arrived, bool as_expected)>;

// What one exchange sends to origin + root + path.
struct upstream_request {
  std::string_view method = "GET";  // "GET", or "POST" with the fields below
  std::string_view path;            // under the root, without a leading "/"; "?" starts the query
  std::string_view body;            // sent with its length declared, also when empty
  std::string_view content_type;
  // Further fields of a POST, each sent once with its value as given (an empty one too).
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // A body that the answer's is compared with while it arrives, so that a caller who would
  // compare them afterwards learns it without a pass over the whole body once it is complete.
  // Must live through the call; never sent.
  std::string_view expected_body;
  // Called each time more of the answer's body has come (the view is valid during the call), so
  // that a caller can work on it while the rest arrives. Optional.
  arrival_watch on_arrival;
};

inline upstream_request get_of(std::string_view path) {
  upstream_request get;
  get.path = path;
  return get;
}

class upstream_client {
 public:
  // `refuse` makes curl refuse options, for tests of the client's own failures (a libcurl out of
  // memory or built without cookies); the program gives none.
  upstream_client(cabinet_settings settings, std::string root,
                  platform::curl_option_refusal refuse = {});
  ~upstream_client();
  upstream_client(const upstream_client&) = delete;
  upstream_client& operator=(const upstream_client&) = delete;

  // One exchange. A GET carries no field of the client's own; a POST carries Origin (the cabinet
  // origin), Referer (origin + root), Content-Type and then `headers`. The client's own failures
  // come back as results: (502, "Нет связи с кабинетом") when no response head arrived;
  // (502, "Ошибка загрузки") when the body could not be read. A handle whose cookie engine could
  // not be enabled, or an option that curl refuses, gives (502, "Нет связи с кабинетом") without
  // an exchange. A longer answer body is cut to kUpstreamBodyLimit bytes. Not thread-safe: the
  // world's `mu` serialises calls. `buffer` lends its memory to the answer's body (what it holds
  // is dropped), so that a caller fetching a large answer again and again reuses one allocation.
  upstream_result request(const upstream_request& outgoing, std::string buffer = {});

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace kv::gateway
