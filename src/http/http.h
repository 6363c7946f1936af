// Plain HTTP message types shared by the page server and its handlers. The server (http_server.h)
// fills a `request` and hands a `response` to the handler; nothing here depends on Beast.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::http {

// Ordered header fields. Names compare without regard to ASCII case; order and repeats are kept.
class header_list {
 public:
  // The first value of `name`, or nullopt when the field is absent.
  std::optional<std::string_view> first(std::string_view name) const;
  // The first value of `name`, or "" when the field is absent.
  std::string_view value(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  // Replaces every field called `name` with one field holding `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Outcome of reading a request body with a limit.
struct body_result {
  enum class status { ok, too_large, failed };
  status state = status::failed;
  std::string bytes;
  bool ok() const { return state == status::ok; }
};

// An answer body that several answers may send at once, never copied: a connection keeps it alive
// until its last byte has gone. Null is an empty body.
using shared_body = std::shared_ptr<const std::string>;

struct request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request-target, e.g. "/1/home/T/?retry=1"
  std::string path;       // the percent-decoded path of the target, without the query
  std::string raw_query;  // the text after the first "?", without it; empty when none
  header_list headers;

  // The whole body, which the server has read before the handler runs: too_large when it is
  // `limit` bytes or longer (the longest body accepted is limit - 1 bytes), or when it reached the
  // server's own body limit. Never waits for the client. May be called once; a body that is not
  // taken, or refused, makes the server close the connection after the answer.
  std::function<body_result(std::size_t limit)> read_body;

  // The first value of query parameter `name` (form-decoded), or nullopt.
  std::optional<std::string> query_value(std::string_view name) const;
};

// The answer to one request. Headers are set first; `write` then sends status, headers and body
// together; only the first call counts, a later one is ignored. A handler that returns without
// writing answers 200 with an empty body. The body is taken over: a handler hands its own string
// on with std::move, or a shared body that is sent as it is, and only a view (a fixed text) is
// copied.
class response {
 public:
  using sink = std::function<void(int status, const header_list& headers, shared_body body)>;
  explicit response(sink send) : send_(std::move(send)) {}

  header_list& header() { return headers_; }
  void write(int status, shared_body body);
  void write(int status, std::string body);
  void write(int status, std::string_view body) { write(status, std::string(body)); }
  void write(int status, const char* body) { write(status, std::string(body)); }
  bool written() const { return written_; }

 private:
  sink send_;
  header_list headers_;
  bool written_ = false;
};

// The plain-text error form: drops Content-Length, sets Content-Type "text/plain; charset=utf-8"
// and X-Content-Type-Options "nosniff", and writes `text` followed by one line feed.
void error(response& w, int status, std::string_view text);

// 301/303-style redirect: sets Location and writes the status. For a GET or HEAD the body is a
// short HTML anchor to the location (HTML-escaped) labelled with the status text, then ".\n\n",
// typed text/html unless the handler set a Content-Type; other methods get an empty body.
void redirect(response& w, const request& r, std::string_view location, int status);

using handler = std::function<void(response&, request&)>;

// The HTML entity for one of the markup characters & < > " ', or "" for any other byte.
std::string_view html_entity(char c);

// Percent-decodes a URL path ("%2F" becomes "/"); malformed escapes stay as they are.
std::string decode_path(std::string_view raw);

}  // namespace kv::http
