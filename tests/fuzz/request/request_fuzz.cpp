// libFuzzer target for the page server's request path: the bytes of one client connection, cut
// into reads, through head parsing, framing (lengths, chunked bodies, pipelining, the head limit)
// and the answers. It checks in the target that no head past the limit is accepted, that no
// request with both Content-Length and Transfer-Encoding reaches a handler, and that everything
// the server sends is a sequence of well-formed HTTP/1.1 answers carrying only fields it meant.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kHeadLimit = 300;
constexpr std::size_t kBodyLimit = 64;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The client's bytes in reads: the first input byte chooses the read sizes.
class client_bytes {
 public:
  client_bytes(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {
    if (size_ > 0) {
      step_ = 1 + data_[0] % 61;
      ++at_;
    }
  }
  bool more() const { return at_ < size_; }
  // The next read, up to the chosen size.
  std::string_view next() {
    std::size_t n = std::min(step_, size_ - at_);
    std::string_view piece(data_ + at_, n);
    at_ += n;
    step_ = 1 + (step_ * 7 + n) % 97;
    return piece;
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t step_ = 1;
};

// Counts what reaches the stream, so that a head's length can be checked from outside, and
// collects the answers.
class fuzz_wire : public kv::http::wire {
 public:
  explicit fuzz_wire(client_bytes& client) : client_(client) {}
  bool receive(std::string& input) {
    if (!client_.more()) return false;
    std::string_view piece = client_.next();
    input.append(piece);
    received += piece.size();
    return true;
  }
  bool send(std::string head, kv::http::shared_body body) override {
    output += head;
    if (body) output += *body;
    return true;
  }
  std::size_t received = 0;
  std::string output;

 private:
  client_bytes& client_;
};

// Parses one answer and checks its fields are only those the server or the handler writes.
class answer_reader : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  answer_reader() {
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int version, error_code&) override {
    check(version == 11, "an answer is not HTTP/1.1");
    status = code;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view,
                     error_code&) override {
    std::string_view field(name.data(), name.size());
    check(field == "Content-Length" || field == "Connection" || field == "Content-Type" ||
              field == "X-Content-Type-Options" || field == "X-Echo",
          "an answer carries a field nobody wrote");
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code&) override { return data.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

// `bytes` is interim answers (100) and then exactly one final answer, each well-formed.
void check_answers(std::string_view bytes, bool head_request) {
  bool final_seen = false;
  while (!bytes.empty()) {
    check(!final_seen, "bytes after the final answer");
    answer_reader reader;
    reader.skip(head_request);
    error_code ec;
    std::size_t used = reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    while (!ec && !reader.is_done() && used < bytes.size()) {
      bytes.remove_prefix(used);
      used = reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    }
    check(!ec && reader.is_done(), "an answer is malformed or cut short");
    check(reader.status >= 100 && reader.status <= 999, "an answer has no status");
    bytes.remove_prefix(used);
    final_seen = reader.status >= 200;
  }
  check(final_seen, "no final answer");
}

// A handler whose behaviour the request chooses: it may read the body with a small limit, set a
// header from the target (which the server must clean), ask to close, or write nothing.
void handle(kv::http::response& w, kv::http::request& r) {
  check(!(r.headers.contains("Content-Length") && r.headers.contains("Transfer-Encoding")),
        "a request with Content-Length and Transfer-Encoding reached the handler");
  std::size_t shape = r.path.size();
  if (r.method == "POST" || r.path.find('r') != std::string::npos) {
    kv::http::body_result body = r.read_body(1 + shape % 40);
    check(body.ok() == (body.state == kv::http::body_result::status::ok), "body state");
    check(body.bytes.size() < 1 + shape % 40, "a body past its limit was accepted");
  }
  w.header().set("X-Echo", r.target);
  if (r.path.find('c') != std::string::npos) w.header().set("Connection", "close");
  if (r.path.find('n') != std::string::npos) return;
  static const int statuses[] = {200, 204, 304, 404, 500, 301};
  w.write(statuses[shape % 6], r.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client_bytes client(data, size);
  fuzz_wire io(client);
  kv::http::request_stream stream(kHeadLimit, kBodyLimit);
  std::size_t head_start = 0;  // bytes received before the current head began
  for (;;) {
    kv::http::head_state state = stream.parse_head();
    if (state == kv::http::head_state::incomplete) {
      if (!io.receive(stream.input())) return 0;
      continue;
    }
    std::size_t taken = io.received - stream.input().size();
    if (state == kv::http::head_state::too_large || state == kv::http::head_state::malformed) {
      check(state != kv::http::head_state::too_large ||
                taken - head_start + stream.input().size() >= kHeadLimit,
            "a head under the limit was refused as too large");
      io.output.clear();
      io.output +=
          kv::http::refusal(state == kv::http::head_state::too_large ? 431 : 400, "refused");
      check_answers(io.output, false);
      return 0;
    }
    check(taken - head_start <= kHeadLimit, "a head past the limit was accepted");
    io.output.clear();
    if (stream.expects_continue()) io.output += kv::http::kContinue;
    kv::http::body_state body = stream.parse_body();
    while (body == kv::http::body_state::incomplete) {
      // Counted as allocated: a buffer may have up to twice the room of what it holds.
      check(stream.held() <= 4 * (kHeadLimit + kBodyLimit + 97), "a body past its limit is held");
      if (!io.receive(stream.input())) return 0;
      body = stream.parse_body();
    }
    if (body == kv::http::body_state::malformed) {
      io.output += kv::http::refusal(400, "refused");
      check_answers(io.output, false);
      return 0;
    }
    bool head_request = false;
    kv::http::served outcome = stream.serve(io, [&](kv::http::response& w, kv::http::request& r) {
      head_request = r.method == "HEAD";
      handle(w, r);
    });
    check_answers(io.output, head_request);
    if (outcome != kv::http::served::keep_alive) return 0;
    head_start = io.received - stream.input().size();
  }
}
