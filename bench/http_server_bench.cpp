// Requests per second of the page server transport (http::serve with a trivial handler) over
// kept-alive loopback connections, beside a peer measured in the same run: a minimal server on raw
// Asio, also one thread per connection, that answers every request head with the same fixed bytes
// and parses nothing. The ratio shows what parsing, time-outs and framing cost.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "platform/socket.h"
#include "ratio_report.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kRequest =
    "GET /1/friends/bench HTTP/1.1\r\nHost: 127.0.0.1:39765\r\nUser-Agent: bench\r\n"
    "Accept: */*\r\n\r\n";
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr int kRequestsPerConnection = 500;

// A listening socket served by a background thread until the process ends.
struct server {
  kv::platform::native_socket socket = -1;
  std::uint16_t port = 0;
};

server start_page_server() {
  server s;
  s.socket = kv::platform::listen_loopback(0).value();
  s.port = kv::platform::local_port(s.socket);
  std::thread([socket = s.socket] {
    kv::http::serve(socket, [](kv::http::response& w, kv::http::request&) { w.write(200, "ok"); });
  }).detach();
  return s;
}

void serve_peer_connection(tcp::socket socket) {
  std::string pending;
  char buffer[16384];
  for (;;) {
    error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return;
    pending.append(buffer, n);
    std::string answers;
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      pending.erase(0, end + 4);
      answers += kAnswer;
    }
    if (!answers.empty()) asio::write(socket, asio::buffer(answers), ec);
    if (ec) return;
  }
}

server start_peer() {
  server s;
  s.socket = kv::platform::listen_loopback(0).value();
  s.port = kv::platform::local_port(s.socket);
  std::thread([socket = s.socket] {
    asio::io_context context;
    tcp::acceptor acceptor(context);
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(socket));
    for (;;) {
      tcp::socket peer(context);
      error_code ec;
      acceptor.accept(peer, ec);
      if (ec) return;
      std::thread(serve_peer_connection, std::move(peer)).detach();
    }
  }).detach();
  return s;
}

// One kept-alive client connection that sends a request and reads its whole answer.
class client {
 public:
  explicit client(std::uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }

  bool round_trip() {
    error_code ec;
    asio::write(socket_, asio::buffer(kRequest.data(), kRequest.size()), ec);
    if (ec) return false;
    // Every answer of both servers is the same length; check its head once per answer.
    std::size_t n = asio::read(socket_, asio::buffer(answer_, kAnswer.size()), ec);
    return !ec && n == kAnswer.size() && std::string_view(answer_, 12) == "HTTP/1.1 200";
  }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  char answer_[kAnswer.size()];
};

void run_load(benchmark::State& state, std::uint16_t port) {
  auto connections = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<client>> clients;
  for (std::size_t i = 0; i < connections; ++i) clients.push_back(std::make_unique<client>(port));
  std::size_t failures = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<int> failed(connections, 0);
    for (std::size_t i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRequestsPerConnection; ++r) {
          if (!clients[i]->round_trip()) {
            failed[i] = 1;
            return;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failed) failures += static_cast<std::size_t>(f);
  }
  if (failures > 0) state.SkipWithError("a connection failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(connections) * kRequestsPerConnection);
}

std::uint16_t page_server_port() {
  static server s = start_page_server();
  return s.port;
}

std::uint16_t peer_port() {
  static server s = start_peer();
  return s.port;
}

void page_server(benchmark::State& state) {
  run_load(state, page_server_port());
}
void raw_asio_peer(benchmark::State& state) {
  run_load(state, peer_port());
}

BENCHMARK(page_server)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(raw_asio_peer)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(1.0);

std::optional<double> rate_of(const benchmark::BenchmarkReporter::Run& run) {
  auto rate = run.counters.find("items_per_second");
  if (rate == run.counters.end()) return std::nullopt;
  return rate->second.value;
}

// The page server's rate as a share of the peer's, per argument (connections).
void print_ratios(const kv::bench::run_figures& rates) {
  std::map<int, std::map<std::string, double>> by_argument;
  for (const auto& [name, rate] : rates) {
    std::size_t slash = name.find('/');
    std::string family = name.substr(0, slash);
    std::string argument = slash == std::string::npos ? "" : name.substr(slash + 1);
    std::size_t next = argument.find('/');
    if (next != std::string::npos) argument.resize(next);
    by_argument[std::atoi(argument.c_str())][family] = rate;
  }
  std::printf("\nconnections  page server req/s  raw asio peer req/s  ratio\n");
  for (const auto& [argument, families] : by_argument) {
    auto ours = families.find("page_server");
    auto peer = families.find("raw_asio_peer");
    if (ours == families.end() || peer == families.end() || peer->second <= 0) continue;
    std::printf("%11d  %17.0f  %19.0f  %5.2f\n", argument, ours->second, peer->second,
                ours->second / peer->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kv::bench::ratio_reporter reporter(rate_of, print_ratios);
  return kv::bench::run_benchmarks(argc, argv, reporter);
}
