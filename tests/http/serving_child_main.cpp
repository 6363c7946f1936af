// A page server transport in a process of its own, for tests that need what only a process has:
// its own descriptor limit, and an end after which the port must be free at once.
//   --files-before N   the open-file limit, set before serving starts
//   --files-after N    the open-file limit, set once serving has started
//   --idle-ms N        the idle time-out
// Prints "listening <port>", then serves "done" to every request. It ends as the launcher does
// (the listening socket closed, then an immediate exit) on the line "exit" or at the end of its
// standard input, so it never outlives the test that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.h"
#include "platform/socket.h"

namespace {

bool set_file_limit(long files) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(files);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// One request to the child's own server, answered: serving has started.
bool answered(std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Kept alive and closed here, so that the probe leaves no TIME_WAIT on the server's side.
      std::string_view request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
      if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        ssize_t n = 0;
        while (!reply.ends_with("done") && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
          reply.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    ::close(fd);
    if (reply.ends_with("done")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long files_before = 0, files_after = 0;
  kv::http::server_options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    long value = std::atol(argv[i + 1]);
    if (name == "--files-before") files_before = value;
    if (name == "--files-after") files_after = value;
    if (name == "--idle-ms") options.idle_timeout = std::chrono::milliseconds(value);
  }
  if (files_before > 0 && !set_file_limit(files_before)) return 2;
  auto listening = kv::platform::listen_loopback(0);
  if (!listening) return 3;
  kv::platform::native_socket socket = *listening;
  std::thread([socket, options] {
    kv::http::serve(
        kv::platform::real_system(), socket,
        [](kv::http::response& w, kv::http::request&) { w.write(200, "done"); }, options);
  }).detach();
  // Serving has started (and has sized itself) once a request is answered; the lower limit then
  // applies only to what follows.
  if (!answered(kv::platform::local_port(socket))) return 4;
  if (files_after > 0 && !set_file_limit(files_after)) return 5;
  std::cout << "listening " << kv::platform::local_port(socket) << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "exit") {
  }
  kv::platform::close_socket(socket);
  std::fflush(nullptr);
  std::_Exit(0);
}
