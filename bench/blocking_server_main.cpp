// kv-blocking-server: the page server transport serving a handler that blocks for a while without
// any shared lock (as a world's route waits for the cabinet site), for scripts/bench's
// blocking-handler figure, the slow-head flood and the memory bursts, and for measuring how
// connections end. Requests to /block are said to block and wait `--block-ms` (20) milliseconds;
// /big answers 6 MiB (with Connection: close when its query is "close"), built anew for each
// request on a worker as a cabinet answer is; every other path is answered at once on the event
// loop. It prints
// "listening <port>" and serves until its standard input closes.
//
//   kv-blocking-server [--block-ms N] [--max-connections N]
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
  int block_ms = 20;
  kv::http::server_options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--block-ms") block_ms = std::atoi(argv[i + 1]);
    if (name == "--max-connections") {
      options.max_connections = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
  }
  kv::log::write_to_standard_error(true);
  kv::platform::raise_open_file_limit();
  auto listening = kv::platform::listen_loopback(0);
  if (!listening) return 3;
  options.may_block = [](const kv::http::request& r) {
    return r.path == "/block" || r.path == "/big";
  };
  options.answer_bound = [](const kv::http::request& r) -> std::size_t {
    return r.path == "/big" ? std::size_t{(6 << 20) + (64 << 10)} : kv::http::kDefaultAnswerBound;
  };
  std::thread([socket = *listening, options, block_ms] {
    kv::http::serve(
        kv::platform::real_system(), socket,
        [block_ms](kv::http::response& w, kv::http::request& r) {
          if (r.path == "/block") std::this_thread::sleep_for(std::chrono::milliseconds(block_ms));
          if (r.path == "/big") {
            if (r.raw_query == "close") w.header().set("Connection", "close");
            return w.write(200, std::string(6 << 20, 'x'));
          }
          w.write(200, "ok");
        },
        options);
  }).detach();
  std::cout << "listening " << kv::platform::local_port(*listening) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}
