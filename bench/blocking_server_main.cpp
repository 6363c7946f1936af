// kv-blocking-server: the page server transport serving a handler that blocks for a while without
// any shared lock (as a world's route waits for the cabinet site), for scripts/bench's
// blocking-handler figure. Requests to /block are said to block and wait `--block-ms` (20)
// milliseconds; every other path is answered at once on the event loop. It prints
// "listening <port>" and serves until its standard input closes.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.h"
#include "platform/limits.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
  int block_ms = 20;
  if (argc == 3 && std::string_view(argv[1]) == "--block-ms") block_ms = std::atoi(argv[2]);
  kv::platform::raise_open_file_limit();
  auto listening = kv::platform::listen_loopback(0);
  if (!listening) return 3;
  kv::http::server_options options;
  options.may_block = [](const kv::http::request& r) { return r.path == "/block"; };
  std::thread([socket = *listening, options, block_ms] {
    kv::http::serve(
        socket,
        [block_ms](kv::http::response& w, kv::http::request& r) {
          if (r.path == "/block") std::this_thread::sleep_for(std::chrono::milliseconds(block_ms));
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
