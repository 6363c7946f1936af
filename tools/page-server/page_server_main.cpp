// kv-page-server: the launcher's page server alone, wired and configured as start-up wires it
// (both worlds, the dispatcher, the friends app), on 127.0.0.1:39765 or a loopback port of the
// caller's choice, for the browser tests and the benchmarks. It prints "listening <port>" and
// "tokens <world 1> <world 2>", then serves until its standard input closes. Requests must carry
// "Host: 127.0.0.1:39765" whatever the port: the worlds accept only the page server's own host.
//
//   kv-page-server [--port N] [--cabinet-origin https://127.0.0.1:PORT] [--ca-file FILE]
//                  [--game-server 127.0.0.1] [--game-port FIRST] [--online-cache-seconds N]
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "friends/friends.h"
#include "friends/online.h"
#include "gateway/dispatcher.h"
#include "gateway/upstream.h"
#include "gateway/world.h"
#include "http/http_server.h"
#include "platform/limits.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "settings.h"
#include "startup/page_server_options.h"

namespace {

struct options {
  kv::gateway::cabinet_settings cabinet{kv::settings::kCabinetOrigin, kv::settings::kCabinetCaFile};
  std::uint16_t port = kv::gateway::kPageServerPort;  // 0: any free port
  kv::friends::game_servers games{kv::settings::kGameServer};
};

std::optional<unsigned> number(std::string_view text, unsigned limit) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > limit)
    return std::nullopt;
  return value;
}

std::optional<options> parse(int argc, char** argv) {
  options parsed;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    if (name == "--port") {
      auto port = number(value, 65535);
      if (!port) return std::nullopt;
      parsed.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--cabinet-origin") {
      parsed.cabinet.origin = value;
    } else if (name == "--ca-file") {
      parsed.cabinet.ca_file = value;
    } else if (name == "--game-server") {
      parsed.games.address = value;
    } else if (name == "--game-port") {
      // The second world's server listens on the next port.
      auto port = number(value, 65534);
      if (!port || *port == 0) return std::nullopt;
      parsed.games.first_port = static_cast<std::uint16_t>(*port);
    } else if (name == "--online-cache-seconds") {
      auto seconds = number(value, 3600);
      if (!seconds) return std::nullopt;
      parsed.games.cache_life = std::chrono::seconds(*seconds);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) {
    std::cerr << "usage: kv-page-server [--port N] [--cabinet-origin URL] [--ca-file FILE] "
                 "[--game-server IPV4]"
                 " [--game-port FIRST] [--online-cache-seconds N]\n";
    return 2;
  }
  auto listening = kv::platform::listen_loopback(parsed->port);
  if (!listening) {
    std::cerr << "cannot listen on 127.0.0.1:" << parsed->port << "\n";
    return 3;
  }

  kv::platform::raise_open_file_limit();
  parsed->games.count = kv::gateway::kWorldTable.size();
  kv::friends::friends_app friends(parsed->games, kv::platform::real_system());
  auto worlds = kv::gateway::make_worlds(
      parsed->cabinet, std::bind_front(&kv::friends::friends_app::friends, &friends));
  std::thread server([socket = *listening, handler = kv::gateway::make_dispatcher(worlds)] {
    kv::http::serve(kv::platform::real_system(), socket, handler,
                    kv::startup::page_server_options(kv::gateway::may_block));
  });
  server.detach();

  std::cout << "listening " << kv::platform::local_port(*listening) << "\n"
            << "tokens " << worlds[0]->token << " " << worlds[1]->token << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Like the launcher, the server is not shut down in an orderly way: it ends with the process,
  // while its connection threads may still be using the worlds.
  std::fflush(stdout);
  std::_Exit(0);
}
