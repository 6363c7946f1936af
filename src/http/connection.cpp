#include "http/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace kv::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

void append_sanitized(std::string& out, std::string_view text) {
  std::size_t at = out.size();
  out += text;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

void append_number(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

bool body_allowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

struct target_parts {
  std::string_view path;
  std::optional<std::string_view> authority;  // only for the absolute form
};

// The parts of a request-target: origin form as it is, absolute form split into its authority
// and its path, "*" as it is. Anything else is malformed.
std::optional<target_parts> split_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "*" || path.starts_with('/')) return target_parts{path, std::nullopt};
  std::size_t scheme_end = path.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view scheme = path.substr(0, scheme_end);
  if (!base::iequals(scheme, "http") && !base::iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = path.substr(scheme_end + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Credentials before "@" are not part of the host.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view own_path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  return target_parts{own_path, authority};
}

// An absolute-form target names the host itself, and HTTP/1.1 makes it override any Host field;
// the first Host field takes its value in place, so the handler's checks see the host that was
// really asked for.
void replace_host(header_list& headers, std::string_view authority) {
  header_list replaced;
  bool placed = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!base::iequals(name, "Host")) {
      replaced.add(name, value);
    } else if (!placed) {
      replaced.add(name, authority);
      placed = true;
    }
  }
  if (!placed) replaced.add("Host", authority);
  headers = std::move(replaced);
}

enum class body_step { done, need_more, too_large, failed };

// A chunk size from which on the framing is refused as broken rather than as too large.
constexpr std::uint64_t kImpossibleChunk = std::uint64_t{1} << 62;

}  // namespace

// Parses one request straight into the plain request type (Beast's own field container would
// refuse any single field over 64 KiB by throwing) and collects its body, refusing it once
// `body_limit` bytes have arrived.
class request_stream::parser : public bhttp::basic_parser<true> {
 public:
  request message;
  int version = 0;
  std::string body;
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();

  parser() {
    // The head limit is counted by request_stream, exactly, over however many reads it comes.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    // The parser applies the body limit itself. (Not boost::none: Beast 1.74 then takes every
    // Content-Length as over the limit.)
    bhttp::basic_parser<true>::body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Feeds `input` until the body is whole or more input is needed, taking what it used.
  body_step feed_body(std::string& input) {
    while (!is_done()) {
      if (input.empty()) return body_step::need_more;
      // Beast 1.74 asserts that a chunk line it has asked more for comes back at least 5 bytes
      // long, which "0\r\n" and one more byte of an empty body is not (later Beast corrects the
      // assertion). Every chunked body ends in "0\r\n\r\n", so waiting for 5 loses nothing.
      if (unused_after_need_more_ > 0 && input.size() < kShortestChunkedRest) {
        return body_step::need_more;
      }
      error_code ec;
      std::size_t used = put(boost::asio::buffer(input.data(), input.size()), ec);
      input.erase(0, used);
      unused_after_need_more_ = 0;
      if (ec == bhttp::error::need_more) {
        if (used == 0) {
          unused_after_need_more_ = input.size();
          return body_step::need_more;
        }
        continue;
      }
      if (ec == bhttp::error::body_limit) return body_step::too_large;
      if (ec) return body_step::failed;
    }
    return body_step::done;
  }

 private:
  static constexpr std::size_t kShortestChunkedRest = 5;
  // Bytes the parser left unused when it last asked for more; 0 when it took some since.
  std::size_t unused_after_need_more_ = 0;

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int http_version, error_code&) override {
    message.method = std::string(view(method));
    message.target = std::string(view(target));
    version = http_version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    message.headers.add(view(name), view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
    return append(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    // No client sends a chunk this long; waiting for it would only hold the connection.
    if (size >= kImpossibleChunk) {
      ec = bhttp::error::bad_chunk;
    } else if (size >= body_limit - body.size()) {
      ec = bhttp::error::body_limit;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return append(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view data, error_code& ec) {
    if (data.size() >= body_limit - body.size()) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    body.append(data.data(), data.size());
    return data.size();
  }
};

request_stream::request_stream(std::size_t header_limit, std::size_t body_limit)
    : header_limit_(header_limit), body_limit_(body_limit) {}

request_stream::~request_stream() = default;

std::size_t request_stream::held() const {
  std::size_t parsed = 0;
  if (parser_) parsed = head_consumed_ + parser_->body.capacity();
  return input_.capacity() + parsed;
}

head_state request_stream::parse_head() {
  if (!parser_) {
    parser_ = std::make_unique<parser>();
    head_consumed_ = 0;
    body_refused_ = false;
  }
  if (input_.empty()) return head_state::incomplete;
  // Only the bytes that still fit under the limit are shown to the parser, so a head that is
  // not whole by the limit's last byte is refused however its bytes were split into reads.
  std::size_t allowed = header_limit_ - head_consumed_;
  if (allowed == 0) return head_state::too_large;
  std::size_t shown = std::min(input_.size(), allowed);
  error_code ec;
  std::size_t used = parser_->put(boost::asio::buffer(input_.data(), shown), ec);
  input_.erase(0, used);
  head_consumed_ += used;
  if (ec == bhttp::error::need_more) {
    return head_consumed_ + (shown - used) >= header_limit_ ? head_state::too_large
                                                            : head_state::incomplete;
  }
  if (ec || !parser_->is_header_done()) return head_state::malformed;
  request& r = parser_->message;
  std::optional<target_parts> target = split_target(r.target);
  // A Transfer-Encoding without chunked last leaves the end of the body unknown.
  if (!target || (r.headers.contains("Transfer-Encoding") && !parser_->chunked())) {
    return head_state::malformed;
  }
  if (target->authority) replace_host(r.headers, *target->authority);
  r.path = decode_path(target->path);
  std::size_t question = r.target.find('?');
  if (question != std::string::npos) r.raw_query = r.target.substr(question + 1);
  return head_state::ready;
}

const request& request_stream::pending() const {
  return parser_->message;
}

bool request_stream::body_pending() const {
  return parser_ && !parser_->is_done() && !body_refused_;
}

bool request_stream::expects_continue() const {
  if (!body_pending() || parser_->version != 11) return false;
  auto length = parser_->content_length();
  return (!length || *length < body_limit_) &&
         base::iequals(parser_->message.headers.value("Expect"), "100-continue");
}

body_state request_stream::parse_body() {
  if (!body_pending()) return body_refused_ ? body_state::too_large : body_state::complete;
  auto length = parser_->content_length();
  if (length && *length >= body_limit_) {
    body_refused_ = true;
    return body_state::too_large;
  }
  parser_->body_limit = body_limit_;
  switch (parser_->feed_body(input_)) {
    case body_step::done:
      return body_state::complete;
    case body_step::need_more:
      // What the parser leaves unused is part of a chunk's size line or of the trailer: no longer
      // than a whole head may be.
      if (input_.size() > header_limit_) return body_state::malformed;
      return body_state::incomplete;
    case body_step::too_large:
      body_refused_ = true;
      return body_state::too_large;
    case body_step::failed:
      break;
  }
  return body_state::malformed;
}

served request_stream::serve(wire& io, const handler& handle) {
  std::unique_ptr<parser> reader = std::move(parser_);
  head_consumed_ = 0;
  request& r = reader->message;
  // What the body's read and the answer's sink share; each closure holds only its address, so
  // neither needs memory of its own.
  struct serving {
    parser& reader;
    wire& io;
    bool whole = false;
    bool has_body = false;
    bool asked = false;
    bool body_taken = false;
    bool head_request = false;
    bool client_keeps = false;
    bool http10 = false;
    served outcome = served::broken;
  } s{*reader, io};
  s.whole = !body_refused_ && reader->is_done();
  s.has_body = !reader->body.empty() || !s.whole;
  s.head_request = r.method == "HEAD";
  s.client_keeps = reader->keep_alive();
  s.http10 = reader->version == 10;

  r.read_body = [&s](std::size_t limit) {
    body_result result;
    if (s.asked) return result;
    s.asked = true;
    if (!s.whole || s.reader.body.size() >= limit) {
      result.state = body_result::status::too_large;
      return result;
    }
    s.body_taken = true;
    result.state = body_result::status::ok;
    result.bytes = std::move(s.reader.body);
    return result;
  };

  response w([&s](int status, const header_list& headers, shared_body body) {
    // A body the handler has not taken whole, or one left unread, could be taken for the next
    // request: close instead.
    bool unread = s.has_body && !s.body_taken;
    bool close = !s.client_keeps || unread || base::iequals(headers.value("Connection"), "close");
    answer_start start = answer_head(status, headers, body ? body->size() : 0, s.head_request,
                                     close, s.http10 && !close);
    if (!start.with_body || (body && body->empty())) body.reset();
    bool sent = s.io.send(std::move(start.head), std::move(body));
    s.outcome = !sent             ? served::broken
                : !s.client_keeps ? served::client_close
                : close           ? served::close
                                  : served::keep_alive;
  });
  handle(w, r);
  if (!w.written()) w.write(200, std::string());
  r.read_body = nullptr;
  // What the client sent ahead stays; the room the buffer grew to for this request goes.
  if (input_.capacity() > 2 * input_.size() + 64) input_.shrink_to_fit();
  return s.outcome;
}

std::string refusal(int status, std::string_view text) {
  header_list headers;
  shared_body body;
  response w([&](int code, const header_list& fields, shared_body written) {
    status = code;
    headers = fields;
    body = std::move(written);
  });
  error(w, status, text);
  return answer_bytes(status, headers, body ? std::string_view(*body) : std::string_view(), false,
                      true, false);
}

std::string answer_bytes(int status, const header_list& headers, std::string_view body,
                         bool head_request, bool close, bool http10_keep_alive) {
  answer_start start =
      answer_head(status, headers, body.size(), head_request, close, http10_keep_alive);
  if (start.with_body) start.head += body;
  return std::move(start.head);
}

answer_start answer_head(int status, const header_list& headers, std::size_t body_size,
                         bool head_request, bool close, bool http10_keep_alive) {
  if (status < 200 || status > 999) status = 500;
  std::string_view reason = view(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  if (reason == "<unknown-status>") reason = {};
  // The head is made in one piece of memory, reserved once for all of it.
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : headers.fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::size_t>(status));
  out += ' ';
  out += reason;
  out += "\r\n";
  bool keep_length = head_request && headers.contains("Content-Length");
  for (const auto& [name, value] : headers.fields()) {
    if (!valid_field_name(name) || base::iequals(name, "Transfer-Encoding") ||
        base::iequals(name, "Connection") ||
        (base::iequals(name, "Content-Length") && !keep_length)) {
      continue;
    }
    out += name;
    out += ": ";
    append_sanitized(out, value);
    out += "\r\n";
  }
  if (body_allowed(status) && !keep_length) {
    out += "Content-Length: ";
    append_number(out, body_size);
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return {std::move(out), !head_request && body_allowed(status)};
}

}  // namespace kv::http
