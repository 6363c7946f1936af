// The HTTP/1.1 rules of one client connection, apart from any socket: what the client sent goes
// in as bytes, each request head comes out whole or refused, and the request is served through a
// `wire` that carries its body in and its answer out. The page server drives it from its event
// loop and worker threads; the request fuzzer drives it from a byte string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kv::http {

// The connection as the request logic sees it while a handler runs. receive() blocks; what is
// sent may be kept and written by the connection's owner later.
class wire {
 public:
  virtual ~wire() = default;
  // Appends at least one more byte from the client to `input`; false at the end of the stream
  // or when the connection has failed.
  virtual bool receive(std::string& input) = 0;
  virtual bool send(std::string_view bytes) = 0;
  // Sends `head` and then `body` as one stream of bytes.
  virtual bool send_parts(std::string_view head, std::string_view body) {
    return send(head) && (body.empty() || send(body));
  }
};

enum class head_state {
  incomplete,  // more bytes are needed
  ready,       // a whole head: serve it next
  too_large,   // over the head limit: answer refusal(431) and close
  malformed,   // not a request this server takes: answer refusal(400) and close
};

// What became of the connection after one request.
enum class served {
  keep_alive,  // the answer is sent and the next request may follow
  close,       // the answer is sent and says the connection ends
  broken,      // nothing more can be sent (the handler failed, or sending did)
};

class request_stream {
 public:
  // `header_limit` is the longest head accepted, counted from the first byte of the request
  // line to the last byte of the empty line that ends the head.
  explicit request_stream(std::size_t header_limit);
  ~request_stream();
  request_stream(const request_stream&) = delete;
  request_stream& operator=(const request_stream&) = delete;

  // Bytes received and not yet taken by a request; the caller appends to it.
  std::string& input() { return input_; }
  // Whether part of the next request has arrived (its header-read time is running).
  bool head_started() const { return !input_.empty() || head_consumed_ > 0; }

  // Takes the next request head from input(). After `ready`, serve() must come next.
  head_state parse_head();

  // The request that parse_head() reported ready, its path and query filled in, before serve().
  const request& pending() const;
  // Whether that request has a body still to be read (from input() and the client).
  bool body_pending() const;

  // Serves the request that parse_head() reported ready: hands it to
  // `handle` (whose request::read_body reads through `io`), and sends the answer through `io`.
  // Exceptions of the handler propagate; the connection is then broken.
  served serve(wire& io, const handler& handle);

 private:
  class parser;
  std::size_t header_limit_;
  std::size_t head_consumed_ = 0;
  std::string input_;
  std::unique_ptr<parser> parser_;
};

// The bytes of the server's own refusal of a request (431, 400): `text` in the plain-text error
// form, with Connection: close.
std::string refusal(int status, std::string_view text);

// The answer bytes for `status` with the handler's `headers` and `body`. Content-Length always
// describes `body` (a HEAD answer keeps a length the handler set itself); Transfer-Encoding and
// Connection are the server's own; CR, LF and NUL in values become spaces, and fields with
// invalid names are dropped.
std::string answer_bytes(int status, const header_list& headers, std::string_view body,
                         bool head_request, bool close, bool http10_keep_alive);

// The same answer in two parts: its head, and the part of `body` that follows it (all of it, or
// nothing for HEAD and for statuses without a body). answer_bytes is their concatenation.
struct answer_parts {
  std::string head;
  std::string_view body;
};
answer_parts answer_split(int status, const header_list& headers, std::string_view body,
                          bool head_request, bool close, bool http10_keep_alive);

}  // namespace kv::http
