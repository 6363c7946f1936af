#include "friends/online.h"

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace kv::friends {
namespace {

namespace asio = boost::asio;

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

std::string milliseconds_text(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

query_outcome query(const game_servers& servers, std::uint16_t port, platform::system& os) {
  boost::system::error_code error;
  asio::ip::address_v4 address = asio::ip::make_address_v4(servers.address, error);
  if (error) return failed("not an IPv4 address");
  std::string request = request_bytes(address, port);

  platform::opened_socket opened = os.open_udp(address.to_string(), port);
  if (!opened.ok()) return failed("no socket: " + opened.error.message());
  // One deadline for the send and the receive.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(servers.deadline);
  query_outcome outcome;
  platform::transfer sent = os.send(opened.socket, request, deadline);
  std::string buffer(kReceiveBufferSize, '\0');
  platform::transfer received;
  if (!sent.ok()) {
    outcome = failed("not sent: " + sent.error.message());
  } else if (sent.bytes != request.size()) {
    outcome = failed("not sent: " + std::to_string(sent.bytes) + " of " +
                     std::to_string(request.size()) + " bytes");
  } else if (received = os.receive(opened.socket, buffer, deadline); !received.ok()) {
    outcome = received.error == std::errc::timed_out
                  ? failed("no answer within " + milliseconds_text(servers.deadline) + " ms")
                  : failed("no answer: " + received.error.message());
  } else {
    std::string_view reply(buffer.data(), received.bytes);
    player_list list = roster(reply, request);
    outcome = list ? query_outcome{std::move(list), ""}
                   : failed("malformed answer of " + std::to_string(reply.size()) + " bytes");
  }
  os.close_udp(opened.socket);
  return outcome;
}

query_outcome guarded_query(const game_servers& servers, std::uint16_t port, platform::system& os) {
  // Running out of memory while setting up is a socket that cannot be opened.
  try {
    return query(servers, port, os);
  } catch (const std::exception&) {
    return failed("no socket: out of resources");
  }
}

std::string encode(const std::vector<player_list>& slots) {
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

player_list online(const game_servers& servers, std::uint16_t port, platform::system& os) {
  return guarded_query(servers, port, os).list;
}

online_cache::online_cache(game_servers servers, platform::system& os)
    : servers_(std::move(servers)),
      os_(os),
      slots_(servers_.count),
      next_report_(servers_.count, std::chrono::steady_clock::time_point::min()) {}

void online_cache::refresh() {
  // Each task touches only its own slot and report time.
  auto query_slot = [this](std::size_t slot) {
    auto port = static_cast<std::uint16_t>(servers_.first_port + slot);
    query_outcome outcome = guarded_query(servers_, port, os_);
    slots_[slot] = std::move(outcome.list);
    if (outcome.failure.empty()) return;
    // A server that stays down would otherwise add a line at every refresh.
    auto now = os_.steady_now();
    if (now < next_report_[slot]) return;
    next_report_[slot] = now + kReportInterval;
    log::warning("game server port " + std::to_string(port) + ": " + outcome.failure);
  };
  std::vector<std::optional<std::thread>> tasks(slots_.size());
  for (std::size_t slot = 0; slot < tasks.size(); ++slot) {
    tasks[slot] = os_.start_thread([&query_slot, slot] { query_slot(slot); });
    if (!tasks[slot]) query_slot(slot);  // no thread to be had: ask on this one
  }
  for (std::optional<std::thread>& task : tasks) {
    if (task) task->join();
  }
}

void online_cache::answer(http::response& w) {
  mutex_lock hold(lock_);
  if (os_.steady_now() > next_refresh_) {
    refresh();
    next_refresh_ = os_.steady_now() + servers_.cache_life;
  }
  w.header().set("Content-Type", "application/json");
  w.write(200, encode(slots_));
}

}  // namespace kv::friends
