// Our stand-in of the launch service: serves the launcher's interface page on a loopback port of
// its own under a random path, tells the launcher its address through the channel file named by
// KV_WINDOW_CHANNEL, and ends by itself some time after its page is gone.
//
//   kv-launch-service [--no-page-seconds N] [--idle-seconds N] [--report-seconds N]
//
// The launcher starts it without arguments; the options shorten the times for tests. Tests of the
// launcher's handshake time-out set KV_STANDIN_SERVICE=no-channel in the launcher's environment,
// which the service inherits: it then serves as usual but never writes the channel file.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "interface.h"
#include "lifetime.h"
#include "server.h"

namespace {

namespace asio = boost::asio;
using namespace kv::launch_service;

struct options {
  lifetime_limits limits;
  int report_seconds = 5;
};

std::optional<options> parse_options(int argc, char** argv) {
  options parsed;
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    long seconds = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || seconds <= 0 || seconds > 86400) return std::nullopt;
    if (name == "--no-page-seconds") {
      parsed.limits.no_page = std::chrono::seconds(seconds);
    } else if (name == "--idle-seconds") {
      parsed.limits.idle = std::chrono::seconds(seconds);
    } else if (name == "--report-seconds" && seconds <= 10) {
      parsed.report_seconds = static_cast<int>(seconds);
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

// Whether the service tells the launcher its address. The variable is ASCII, so the narrow
// environment holds it whole on every platform.
bool writes_channel() {
  const char* mode = std::getenv("KV_STANDIN_SERVICE");
  return mode == nullptr || std::string_view(mode) != "no-channel";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<options> given = parse_options(argc, argv);
  if (!given) {
    std::cerr << "usage: kv-launch-service [--no-page-seconds N] [--idle-seconds N] "
                 "[--report-seconds N]\n";
    return 2;
  }
  std::optional<std::filesystem::path> channel = channel_from_environment();
  if (!channel) {
    std::cerr << "kv-launch-service: KV_WINDOW_CHANNEL is not set\n";
    return 1;
  }

  asio::io_context context;
  boost::system::error_code error;
  asio::ip::tcp::acceptor acceptor(context);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::cerr << "kv-launch-service: cannot listen: " << error.message() << "\n";
    return 1;
  }

  std::optional<std::string> path_token = random_hex(16);
  std::optional<std::string> session_key = random_hex(24);
  if (!path_token || !session_key) {
    std::cerr << "kv-launch-service: no random source\n";
    return 1;
  }
  interface_settings settings{acceptor.local_endpoint().port(), *path_token, *session_key,
                              given->report_seconds};

  lifetime life{clock::now(), std::nullopt};
  auto handler = [&settings, &life](const request& asked) {
    reply answered = answer(settings, asked);
    if (answered.page_contact) life.last_contact = clock::now();
    return answered;
  };
  auto should_stop = [&life, &given] { return should_end(life, given->limits, clock::now()); };

  if (writes_channel() && !write_in_one_step(*channel, interface_url(settings))) {
    std::cerr << "kv-launch-service: cannot write the channel file\n";
    return 1;
  }
  serve(context, acceptor, handler, should_stop);
  return 0;
}
