#include "support/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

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
    if (http::iequals(field, name)) return true;
  }
  return false;
}

}  // namespace

std::string request_bytes(std::string_view method, std::string_view target,
                          const header_pairs& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!names_field(headers, "Host")) out += "Host: 127.0.0.1:39765\r\n";
  for (const auto& [name, value] : headers) {
    if (http::iequals(name, "Host") && value.empty()) continue;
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
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(8u << 20);
  parser.body_limit(boost::none);
  parser.skip(head_request);
  error_code ec = state_->run(
      timeout, [&](auto done) { bhttp::async_read(state_->stream, state_->buffer, parser, done); });
  if (ec) return std::nullopt;
  auto& message = parser.get();
  http_reply reply;
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message)
    reply.headers.add(view(field.name_string()), view(field.value()));
  reply.body = std::move(message.body());
  return reply;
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
