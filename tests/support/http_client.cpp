#include "support/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <limits>

#include "base/ascii.h"

namespace kv::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

bool names_field(const header_pairs& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (base::iequals(field, name)) return true;
  }
  return false;
}

// Parses one answer into an http_reply (Beast's own field container would refuse a field over
// 64 KiB).
class reply_reader : public bhttp::basic_parser<false> {
 public:
  http_reply reply;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    reply.status = code;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    reply.headers.add(view(name), view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    reply.body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    reply.body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

std::string request_bytes(std::string_view method, std::string_view target,
                          const header_pairs& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!names_field(headers, "Host")) out += "Host: 127.0.0.1:39765\r\n";
  for (const auto& [name, value] : headers) {
    if (base::iequals(name, "Host") && value.empty()) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  bool framed = names_field(headers, "Content-Length") || names_field(headers, "Transfer-Encoding");
  if (!framed && (!body.empty() || method == "POST")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out.append(body);
  return out;
}

struct connection::state {
  asio::io_context context{1};
  beast::tcp_stream stream{context};
  beast::flat_buffer buffer;
  bool connected = false;

  // Runs one asynchronous operation on `stream` until it completes or `timeout` passes (which
  // closes the socket).
  template <class Start>
  error_code run(std::chrono::milliseconds timeout, Start start) {
    error_code result = asio::error::operation_aborted;
    stream.expires_after(timeout);
    start([&](error_code ec, std::size_t) { result = ec; });
    context.restart();
    context.run();
    stream.expires_never();
    return result;
  }
};

connection::connection(std::uint16_t port) : state_(std::make_unique<state>()) {
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  ec = state_->run(std::chrono::seconds(10), [&](auto done) {
    state_->stream.async_connect(endpoint, [done](error_code e) mutable { done(e, 0); });
  });
  state_->connected = !ec;
}

connection::~connection() {
  error_code ec;
  state_->stream.socket().close(ec);
}

bool connection::connected() const {
  return state_->connected;
}

bool connection::send(std::string_view bytes) {
  if (!state_->connected) return false;
  error_code ec;
  asio::write(state_->stream.socket(), asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::optional<http_reply> connection::receive(std::chrono::milliseconds timeout,
                                              bool head_request) {
  if (!state_->connected) return std::nullopt;
  reply_reader reader;
  reader.header_limit(8u << 20);
  // Not boost::none: Beast 1.74 then takes every Content-Length as over the limit.
  reader.body_limit(std::numeric_limits<std::uint64_t>::max());
  reader.skip(head_request);
  error_code ec = state_->run(
      timeout, [&](auto done) { bhttp::async_read(state_->stream, state_->buffer, reader, done); });
  if (ec) return std::nullopt;
  return std::move(reader.reply);
}

bool connection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (!state_->connected) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::size_t received = 0;
    error_code ec = state_->run(left, [&](auto done) {
      state_->stream.async_read_some(state_->buffer.prepare(65536),
                                     [&, done](error_code e, std::size_t n) mutable {
                                       received = n;
                                       done(e, n);
                                     });
    });
    state_->buffer.commit(received);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec) return false;  // time-out or another failure: not seen to close
  }
}

std::optional<http_reply> exchange(std::uint16_t port, std::string_view raw,
                                   std::chrono::milliseconds timeout) {
  connection c(port);
  // A server may answer (431, 400) before it has read everything sent, so a failed send still
  // looks for an answer.
  c.send(raw);
  return c.receive(timeout, raw.starts_with("HEAD "));
}

std::optional<http_reply> send(std::uint16_t port, std::string_view method, std::string_view target,
                               const header_pairs& headers, std::string_view body) {
  return kv::test::exchange(port, request_bytes(method, target, headers, body));
}

}  // namespace kv::test
