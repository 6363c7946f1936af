#include "http/http_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/ascii.h"

namespace kv::http {
namespace {
struct connection_context;
}  // namespace

// What a server_stop shares with the threads of its `serve` call, which may outlive it.
struct server_stop::state {
  std::mutex mu;
  std::condition_variable connection_ended;
  bool stopped = false;
  std::unordered_set<connection_context*> open;

  // Counts a connection in before it is served; false once stopped.
  bool add(connection_context* connection);
  // Counts it out when it is done with, before it is destroyed.
  void remove(connection_context* connection);
  // Whether a request may still be handed to the handler.
  bool serving();
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

// After an answer that ends the connection, the rest of what the client sends is drained for this
// long, so that closing with unread input (which makes the kernel send a reset) does not destroy
// the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

// Parses one request straight into the plain request type (Beast's own field container would
// refuse any single field over 64 KiB by throwing) and collects its body, refusing it once
// `body_limit` bytes have arrived.
class request_reader : public bhttp::basic_parser<true> {
 public:
  request message;
  int version = 0;
  std::string body;
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();

 private:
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
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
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

// One accepted connection: its own io_context, so that the thread serving it can wait for one
// operation with a real deadline without sharing anything with other connections. Every wait of
// the thread on its socket runs in that io_context, where a server_stop can reach it.
struct connection_context {
  asio::io_context context{1};
  beast::tcp_stream stream{context};
};

constexpr clock_type::time_point kNoDeadline = clock_type::time_point::max();

// Runs `start` (which begins one asynchronous operation on `stream`) until that operation ends or
// `deadline` passes; a passed deadline closes the socket and yields beast::error::timeout.
template <class Start>
error_code run_until(connection_context& connection, clock_type::time_point deadline, Start start,
                     std::size_t* transferred = nullptr) {
  error_code result = asio::error::operation_aborted;
  if (deadline == kNoDeadline) {
    connection.stream.expires_never();
  } else {
    connection.stream.expires_at(deadline);
  }
  start([&](error_code ec, std::size_t bytes) {
    result = ec;
    if (transferred) *transferred = bytes;
  });
  connection.context.restart();
  connection.context.run();
  connection.stream.expires_never();
  return result;
}

// Waits for at least one byte of the next request, or for the deadline.
bool wait_for_input(connection_context& connection, beast::flat_buffer& buffer,
                    clock_type::time_point deadline) {
  std::size_t received = 0;
  error_code ec = run_until(
      connection, deadline,
      [&](auto done) { connection.stream.async_read_some(buffer.prepare(4096), done); }, &received);
  buffer.commit(received);
  return !ec && received > 0;
}

std::string sanitized(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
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

// The bytes of one answer. Content-Length always describes `body` (a HEAD answer keeps a length
// the handler set itself); Transfer-Encoding and Connection are the server's own.
std::string answer_bytes(int status, const header_list& headers, std::string_view body,
                         bool head_request, bool close, bool http10_keep_alive) {
  if (status < 200 || status > 999) status = 500;
  std::string out = "HTTP/1.1 " + std::to_string(status);
  std::string_view reason = view(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  if (reason == "<unknown-status>") reason = {};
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
    out += sanitized(value);
    out += "\r\n";
  }
  if (body_allowed(status) && !keep_length) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_request && body_allowed(status)) out += body;
  return out;
}

// Answers are written without a time limit.
bool write_all(connection_context& connection, std::string_view bytes) {
  return !run_until(connection, kNoDeadline, [&](auto done) {
    asio::async_write(connection.stream.socket(), asio::buffer(bytes.data(), bytes.size()), done);
  });
}

// Ends the connection after a final answer: no more sending, then whatever the client still
// sends is read and dropped for a short while before the socket closes.
void linger_close(connection_context& connection) {
  error_code ec;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  auto deadline = clock_type::now() + kLingerTime;
  beast::flat_buffer scratch;
  while (!ec && clock_type::now() < deadline) {
    std::size_t received = 0;
    ec = run_until(
        connection, deadline,
        [&](auto done) { connection.stream.async_read_some(scratch.prepare(65536), done); },
        &received);
    scratch.clear();
  }
  connection.stream.socket().close(ec);
}

// Answers an error of the transport itself (431, 400) and ends the connection.
void refuse(connection_context& connection, int status, std::string_view text) {
  header_list headers;
  std::string body;
  response w([&](int code, const header_list& fields, std::string_view written) {
    status = code;
    headers = fields;
    body = std::string(written);
  });
  error(w, status, text);
  if (write_all(connection, answer_bytes(status, headers, body, false, true, false))) {
    linger_close(connection);
  }
}

// The path part of a request-target: origin form as it is, absolute form without its scheme and
// authority, "*" as it is. Anything else is malformed.
std::optional<std::string_view> path_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "*" || path.starts_with('/')) return path;
  std::size_t scheme_end = path.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view scheme = path.substr(0, scheme_end);
  if (!base::iequals(scheme, "http") && !base::iequals(scheme, "https")) return std::nullopt;
  std::size_t slash = path.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
}

// Reads the body of the request whose head `reader` holds, refusing `limit` bytes or more. There
// is no time limit for it.
body_result read_request_body(connection_context& connection, beast::flat_buffer& buffer,
                              request_reader& reader, std::size_t limit) {
  body_result result;
  if (limit == 0) {
    result.state = body_result::status::too_large;
    return result;
  }
  if (!reader.is_done()) {
    auto length = reader.content_length();
    if (length && *length >= limit) {
      result.state = body_result::status::too_large;
      return result;
    }
    if (reader.version == 11 &&
        base::iequals(reader.message.headers.value("Expect"), "100-continue") &&
        !write_all(connection, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return result;
    }
    reader.body_limit = limit;
    error_code ec = run_until(connection, kNoDeadline, [&](auto done) {
      bhttp::async_read(connection.stream, buffer, reader, done);
    });
    if (ec == bhttp::error::body_limit) result.state = body_result::status::too_large;
    if (ec || !reader.is_done()) return result;
  }
  result.state = body_result::status::ok;
  result.bytes = std::move(reader.body);
  return result;
}

// Serves the request whose head `reader` holds. Returns whether the connection stays open.
bool serve_request(connection_context& connection, beast::flat_buffer& buffer,
                   request_reader& reader, const handler& handle, server_stop::state* stop) {
  if (stop != nullptr && !stop->serving()) return false;
  request& r = reader.message;
  std::optional<std::string_view> path = path_of(r.target);
  // A Transfer-Encoding without chunked last leaves the end of the body unknown.
  if (!path || (r.headers.contains("Transfer-Encoding") && !reader.chunked())) {
    refuse(connection, 400, "400 Bad Request");
    return false;
  }
  r.path = decode_path(*path);
  std::size_t question = r.target.find('?');
  if (question != std::string::npos) r.raw_query = r.target.substr(question + 1);

  bool body_taken = false;
  r.read_body = [&](std::size_t limit) {
    if (body_taken) return body_result{};
    body_taken = true;
    return read_request_body(connection, buffer, reader, limit);
  };

  bool head_request = r.method == "HEAD";
  bool keep_alive = reader.keep_alive();
  bool http10 = reader.version == 10;
  bool sent = false;
  bool open = false;
  response w([&](int status, const header_list& headers, std::string_view body) {
    // An unread or partly read body would be taken for the next request: close instead.
    bool close =
        !keep_alive || !reader.is_done() || base::iequals(headers.value("Connection"), "close");
    sent = write_all(connection,
                     answer_bytes(status, headers, body, head_request, close, http10 && !close));
    open = sent && !close;
  });
  handle(w, r);
  if (!w.written()) w.write(200, {});
  r.read_body = nullptr;
  if (sent && !open) linger_close(connection);
  return open;
}

void serve_connection(connection_context& connection, const handler& handle,
                      const server_options& options, clock_type::time_point accepted,
                      server_stop::state* stop) {
  beast::flat_buffer buffer;
  auto head_deadline = accepted + options.header_read_timeout;
  for (;;) {
    request_reader reader;
    reader.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The reader applies the body limit itself. (Not boost::none: Beast 1.74 then takes every
    // Content-Length as over the limit.)
    reader.bhttp::basic_parser<true>::body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec = run_until(connection, head_deadline, [&](auto done) {
      bhttp::async_read_header(connection.stream, buffer, reader, done);
    });
    if (ec == bhttp::error::header_limit) {
      refuse(connection, 431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      refuse(connection, 400, "400 Bad Request");
      return;
    }
    if (ec) return;  // cut off at the deadline, or the connection failed
    if (!serve_request(connection, buffer, reader, handle, stop)) return;

    // Kept alive: wait for the first byte of the next request (unless it is here already), then
    // give its head the header-read time from that byte on.
    if (buffer.size() == 0 &&
        !wait_for_input(connection, buffer, clock_type::now() + options.idle_timeout)) {
      return;
    }
    head_deadline = clock_type::now() + options.header_read_timeout;
  }
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

void accept_loop(tcp::acceptor& acceptor, const std::shared_ptr<const handler>& handle,
                 const server_options& options, const std::shared_ptr<server_stop::state>& stop) {
  for (;;) {
    auto connection = std::make_unique<connection_context>();
    error_code ec;
    acceptor.accept(connection->stream.socket(), ec);
    if (ec) {
      if (!transient_accept_error(ec)) return;
      // Out of descriptors or memory: give the open connections a moment to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto accepted = clock_type::now();
    connection_context* counted = connection.get();
    if (stop && !stop->add(counted)) continue;
    try {
      std::thread([connection = std::move(connection), handle = handle, options, accepted,
                   stop]() mutable {
        try {
          serve_connection(*connection, *handle, options, accepted, stop.get());
        } catch (...) {
          // A failing handler ends its own connection only.
        }
        handle.reset();
        if (stop) stop->remove(connection.get());
      }).detach();
    } catch (...) {
      // No thread for it: the connection is closed (with `connection`) and the loop goes on.
      if (stop) stop->remove(counted);
    }
  }
}

}  // namespace

bool server_stop::state::add(connection_context* connection) {
  std::lock_guard lock(mu);
  if (stopped) return false;
  open.insert(connection);
  return true;
}

void server_stop::state::remove(connection_context* connection) {
  std::lock_guard lock(mu);
  open.erase(connection);
  connection_ended.notify_all();
}

bool server_stop::state::serving() {
  std::lock_guard lock(mu);
  return !stopped;
}

server_stop::server_stop() : state_(std::make_shared<state>()) {}

server_stop::~server_stop() = default;

void server_stop::stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  // The shutdown runs on the connection's own thread, the only one that touches its socket: at
  // once while it waits on the socket, else at its next wait.
  for (connection_context* connection : state_->open) {
    asio::post(connection->context, [connection] {
      error_code ignored;
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
  state_->connection_ended.wait(lock, [&] { return state_->open.empty(); });
}

void serve(platform::native_socket listening, handler handle, server_options options,
           server_stop* stop) {
  try {
    asio::io_context context{1};
    tcp::acceptor acceptor(context);
    error_code ec;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listening), ec);
    if (ec) return;
    try {
      accept_loop(acceptor, std::make_shared<const handler>(std::move(handle)), options,
                  stop != nullptr ? stop->state_ : nullptr);
    } catch (...) {
    }
    // The socket belongs to the caller, who has closed it or will.
    acceptor.release(ec);
  } catch (...) {
  }
}

}  // namespace kv::http
