#include "server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>

#include "interface.h"

namespace kv::launch_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using handler_type = std::function<reply(const request&)>;

// One connection: read a request, write its answer, again while the client keeps it open.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const handler_type& handler)
      : stream_(std::move(socket)), handler_(handler) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_read(error);
                     });
  }

 private:
  void on_read(beast::error_code error) {
    if (error) return close();
    const auto& message = parser_->get();
    request asked{std::string(message.method_string()), std::string(message.target()),
                  std::string(message[http::field::host])};
    reply answered = handler_(asked);

    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answered.status));
    response_.keep_alive(message.keep_alive());
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.set("Referrer-Policy", "no-referrer");
    response_.set("X-Frame-Options", "DENY");
    response_.set("Content-Security-Policy", kPagePolicy);
    if (!answered.content_type.empty()) {
      response_.set(http::field::content_type, answered.content_type);
    }
    response_.body() = std::move(answered.body);
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code write_error, std::size_t) {
                        self->on_write(write_error);
                      });
  }

  void on_write(beast::error_code error) {
    if (error || !response_.keep_alive()) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const handler_type& handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

void accept(tcp::acceptor& acceptor, const handler_type& handler) {
  acceptor.async_accept([&acceptor, &handler](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) std::make_shared<session>(std::move(socket), handler)->read();
    accept(acceptor, handler);
  });
}

void watch(asio::io_context& context, asio::steady_timer& timer,
           const std::function<bool()>& should_stop) {
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&context, &timer, &should_stop](beast::error_code error) {
    if (error) return;
    // Open connections are abandoned with the context; the process ends right after.
    if (should_stop()) return context.stop();
    watch(context, timer, should_stop);
  });
}

}  // namespace

void serve(asio::io_context& context, tcp::acceptor& acceptor,
           std::function<reply(const request&)> handler, std::function<bool()> should_stop) {
  asio::steady_timer timer(context);
  accept(acceptor, handler);
  watch(context, timer, should_stop);
  context.run();
}

}  // namespace kv::launch_service
