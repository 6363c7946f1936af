#include "friends/online.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace kv::friends {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Larger than any IPv4 datagram, and larger than the longest acceptable reply (29,013 bytes).
constexpr std::size_t kReceiveBufferSize = 65535;

std::string request_bytes(const asio::ip::address_v4& address, std::uint16_t port) {
  std::string request = "SAMP";
  for (unsigned char octet : address.to_bytes()) request.push_back(static_cast<char>(octet));
  request.push_back(static_cast<char>(port & 0xff));
  request.push_back(static_cast<char>(port >> 8));
  request.push_back('c');
  return request;
}

// The list of one query, or why there is none.
struct query_outcome {
  player_list list;
  std::string failure;
};

query_outcome failed(std::string why) {
  return {std::nullopt, std::move(why)};
}

query_outcome query(const game_servers& servers, std::uint16_t port) {
  boost::system::error_code error;
  asio::ip::address_v4 address = asio::ip::make_address_v4(servers.address, error);
  if (error) return failed("not an IPv4 address");
  std::string request = request_bytes(address, port);

  asio::io_context io;
  udp::socket socket(io);
  socket.open(udp::v4(), error);
  if (error) return failed("no socket: " + error.message());
  socket.connect(udp::endpoint(address, port), error);
  if (error) return failed("no route: " + error.message());

  std::vector<char> buffer(kReceiveBufferSize);
  std::optional<std::size_t> received;
  boost::system::error_code transfer_error;
  asio::steady_timer deadline(io);
  deadline.expires_after(servers.deadline);
  deadline.async_wait([&](boost::system::error_code timer_error) {
    boost::system::error_code ignored;
    if (!timer_error) socket.close(ignored);
  });
  socket.async_send(
      asio::buffer(request), [&](boost::system::error_code send_error, std::size_t sent) {
        if (send_error || sent != request.size()) {
          transfer_error = send_error;
          deadline.cancel();
          return;
        }
        socket.async_receive(asio::buffer(buffer),
                             [&](boost::system::error_code receive_error, std::size_t size) {
                               deadline.cancel();
                               transfer_error = receive_error;
                               if (!receive_error) received = size;
                             });
      });
  io.run();
  if (!received) {
    // The deadline closes the socket, which ends the pending receive as aborted.
    if (!transfer_error || transfer_error == asio::error::operation_aborted) {
      return failed(
          "no answer within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(servers.deadline).count()) +
          " ms");
    }
    return failed("no answer: " + transfer_error.message());
  }
  player_list list = roster(std::string_view(buffer.data(), *received), request);
  if (!list) return failed("malformed answer of " + std::to_string(*received) + " bytes");
  return {std::move(list), ""};
}

query_outcome guarded_query(const game_servers& servers, std::uint16_t port) {
  // Running out of descriptors or memory while setting up is a socket that cannot be opened.
  try {
    return query(servers, port);
  } catch (const std::exception&) {
    return failed("no socket: out of resources");
  }
}

std::string encode(const player_list (&slots)[2]) {
  nlohmann::json answer = nlohmann::json::array();
  for (const player_list& slot : slots) {
    if (slot) {
      answer.push_back(*slot);
    } else {
      answer.push_back(nullptr);
    }
  }
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::optional<std::string> query_request(const std::string& address, std::uint16_t port) {
  boost::system::error_code error;
  asio::ip::address_v4 parsed = asio::ip::make_address_v4(address, error);
  if (error) return std::nullopt;
  return request_bytes(parsed, port);
}

player_list online(const game_servers& servers, std::uint16_t port) {
  return guarded_query(servers, port).list;
}

void online_cache::refresh() {
  // Each task touches only its own slot and report time.
  auto query_slot = [this](int slot) {
    auto port = static_cast<std::uint16_t>(servers_.first_port + slot);
    query_outcome outcome = guarded_query(servers_, port);
    slots_[slot] = std::move(outcome.list);
    if (outcome.failure.empty()) return;
    // A server that stays down would otherwise add a line at every refresh.
    auto now = std::chrono::steady_clock::now();
    if (now < next_report_[slot]) return;
    next_report_[slot] = now + kReportInterval;
    log::warning("game server port " + std::to_string(port) + ": " + outcome.failure);
  };
  std::thread tasks[2];
  for (int slot = 0; slot < 2; ++slot) {
    try {
      tasks[slot] = std::thread(query_slot, slot);
    } catch (const std::system_error&) {
      query_slot(slot);  // no thread to be had: ask on this one
    }
  }
  for (std::thread& task : tasks) {
    if (task.joinable()) task.join();
  }
}

void online_cache::answer(http::response& w) {
  kv::mutex_lock hold(lock_);
  if (now_() > next_refresh_) {
    refresh();
    next_refresh_ = now_() + servers_.cache_life;
  }
  w.header().set("Content-Type", "application/json");
  w.write(200, encode(slots_));
}

}  // namespace kv::friends
