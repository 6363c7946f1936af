// The HTTP/1.1 rules of one client connection, apart from any socket: what the client sent goes
// in as bytes, each request head and then its body come out whole or refused, and the request is
// served through a `wire` that takes its answer. The page server drives it from its event loops
// and worker threads; the request fuzzer and the rule tests drive it from byte strings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kv::http {

// Where the answer to a request goes. The owner may keep the bytes and write them later.
class wire {
 public:
  virtual ~wire() = default;
  // Takes the answer: `head`, then `body` (null when there is none), one stream of bytes. The
  // body is shared with the handler and perhaps other answers: it is kept, never copied.
  virtual bool send(std::string head, shared_body body) = 0;
};

enum class head_state {
  incomplete,  // more bytes are needed
  ready,       // a whole head: read its body (body_pending()) or serve it
  too_large,   // over the head limit: answer refusal(431) and close
  malformed,   // not a request this server takes: answer refusal(400) and close
};

enum class body_state {
  incomplete,  // more bytes are needed
  complete,    // the whole body (or none) is here: serve it
  too_large,   // it reaches the body limit: serve it, the handler's read is refused; then close
  malformed,   // broken framing (a bad or impossible chunk size): answer refusal(400) and close
};

// What became of the connection after one request.
enum class served {
  keep_alive,    // the answer is sent and the next request may follow
  close,         // the answer is sent and says the connection ends, as the server or handler chose
  client_close,  // the same, as the client asked (HTTP/1.0 without keep-alive, Connection: close)
  broken,        // nothing more can be sent (sending failed)
};

class request_stream {
 public:
  // `header_limit` is the longest head accepted, counted from the first byte of the request
  // line to the last byte of the empty line that ends the head; a body of `body_limit` bytes or
  // more is not read on (too_large).
  request_stream(std::size_t header_limit, std::size_t body_limit);
  ~request_stream();
  request_stream(const request_stream&) = delete;
  request_stream& operator=(const request_stream&) = delete;

  // Bytes received and not yet taken by a request; the caller appends to it.
  std::string& input() { return input_; }
  // Whether part of the next request has arrived (its header-read time is running).
  bool head_started() const { return !input_.empty() || head_consumed_ > 0; }
  // The memory this connection holds for requests not yet served: its input buffer, the head
  // being read and the body read so far, counted as allocated.
  std::size_t held() const;

  // Takes the next request head from input(). After `ready`, parse_body() until it is no longer
  // incomplete, then serve().
  head_state parse_head();

  // The request that parse_head() reported ready, its path and query filled in, before serve().
  const request& pending() const;
  // Whether that request has a body still to be read (from input() and the client).
  bool body_pending() const;
  // Whether the client waits for "100 Continue" before it sends that body.
  bool expects_continue() const;
  // Takes body bytes from input().
  body_state parse_body();

  // Serves the request whose head and body have been read: hands it to `handle` and sends the
  // answer through `io`. Exceptions of the handler propagate, nothing having been sent.
  served serve(wire& io, const handler& handle);

 private:
  class parser;
  std::size_t header_limit_;
  std::size_t body_limit_;
  std::size_t head_consumed_ = 0;
  bool body_refused_ = false;
  std::string input_;
  std::unique_ptr<parser> parser_;
};

// The interim answer a client that expects it waits for before it sends a body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The bytes of the server's own refusal of a request (431, 400): `text` in the plain-text error
// form, with Connection: close.
std::string refusal(int status, std::string_view text);

// The answer bytes for `status` with the handler's `headers` and `body`. Content-Length always
// describes `body` (a HEAD answer keeps a length the handler set itself); Transfer-Encoding and
// Connection are the server's own; CR, LF and NUL in values become spaces, and fields with
// invalid names are dropped.
std::string answer_bytes(int status, const header_list& headers, std::string_view body,
                         bool head_request, bool close, bool http10_keep_alive);

// The head of that answer, and whether `body` follows it (not for HEAD, nor for the statuses
// without a body). answer_bytes is the head followed by the body when it does.
struct answer_start {
  std::string head;
  bool with_body = false;
};
answer_start answer_head(int status, const header_list& headers, std::size_t body_size,
                         bool head_request, bool close, bool http10_keep_alive);

}  // namespace kv::http
