// A plain HTTP/1.1 client for tests, over a real loopback TCP connection: it sends exactly the
// bytes it is given (so tests can send any Host, method or malformed request) and parses one
// answer, or several on one kept-alive connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace kv::test {

struct http_reply {
  int status = 0;
  http::header_list headers;
  std::string body;
};

using header_pairs = std::vector<std::pair<std::string, std::string>>;

// A request's bytes: request line, "Host: 127.0.0.1:39765" unless `headers` names a Host (an
// empty Host value leaves the field out), the given headers, Content-Length when there is a body
// or the method is POST, and the body.
std::string request_bytes(std::string_view method, std::string_view target,
                          const header_pairs& headers = {}, std::string_view body = {});

// One kept-alive connection to 127.0.0.1:`port`.
class connection {
 public:
  explicit connection(std::uint16_t port);
  ~connection();
  bool connected() const;
  bool send(std::string_view bytes);
  // Reads one answer; `head_request` for answers to HEAD (no body follows).
  std::optional<http_reply> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                    bool head_request = false);
  // True when the server closed the connection (end of stream) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Opens a connection, sends `raw` and reads one answer.
std::optional<http_reply> exchange(std::uint16_t port, std::string_view raw,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// exchange(port, request_bytes(...)).
std::optional<http_reply> send(std::uint16_t port, std::string_view method, std::string_view target,
                               const header_pairs& headers = {}, std::string_view body = {});

}  // namespace kv::test
