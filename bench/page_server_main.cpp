// kv-bench-page-server: the launcher's page server wired as start-up wires it (both worlds, the
// dispatcher, the friends app), on a loopback port of the caller's choice, for scripts/bench to
// load with wrk and with the gateway fetch benchmark. It prints "listening <port>" and
// "tokens <world 1> <world 2>", then serves until its standard input closes.
//
//   kv-bench-page-server --port N --cabinet-origin https://127.0.0.1:PORT --ca-file FILE
//
// Requests must carry "Host: 127.0.0.1:39765" whatever the port: the worlds accept only the page
// server's own host.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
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
#include "settings.h"

namespace {

struct options {
  std::uint16_t port = 0;
  kv::gateway::cabinet_settings cabinet{kv::settings::kCabinetOrigin, kv::settings::kCabinetCaFile};
};

std::optional<options> parse(int argc, char** argv) {
  options parsed;
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    if (name == "--port") {
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535)
        return std::nullopt;
      parsed.port = static_cast<std::uint16_t>(port);
    } else if (name == "--cabinet-origin") {
      parsed.cabinet.origin = value;
    } else if (name == "--ca-file") {
      parsed.cabinet.ca_file = value;
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) {
    std::cerr << "usage: kv-bench-page-server [--port N] [--cabinet-origin URL] [--ca-file FILE]\n";
    return 2;
  }
  auto listening = kv::platform::listen_loopback(parsed->port);
  if (!listening) {
    std::cerr << "cannot listen on 127.0.0.1:" << parsed->port << "\n";
    return 3;
  }

  kv::platform::raise_open_file_limit();
  // Nobody asks for the roster here; the game servers' address only has to be well formed.
  kv::friends::friends_app friends(kv::friends::game_servers{kv::settings::kGameServer});
  auto friends_handler = std::bind_front(&kv::friends::friends_app::friends, &friends);
  auto first = kv::gateway::makeWorld("/cabinet/", "Тальмар", parsed->cabinet, friends_handler);
  auto second =
      kv::gateway::makeWorld("/cabinet/irvena/", "Ирвена", parsed->cabinet, friends_handler);
  std::thread server(
      [socket = *listening, handler = kv::gateway::make_dispatcher(*first, *second)] {
        kv::http::serve(socket, handler);
      });
  server.detach();

  std::cout << "listening " << kv::platform::local_port(*listening) << "\n"
            << "tokens " << first->token << " " << second->token << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}
