// A measuring stick of the benchmark client's limit, not a product server: it answers every
// request with one fixed answer, one receive and one send per request, on two threads, so that
// scripts/bench can show how near the page server comes to what this client can drive at all.
//
//   kv-minimal-server --body FILE [--port N]
//
// Prints "listening <port>" once both threads accept; ends when its standard input closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int listen_on(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return s;
}

std::uint16_t port_of(int s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// One thread: its own listening socket (the kernel shares connections out between the two) and
// its own epoll, level-triggered.
void serve(int listening, const std::string& answer) {
  int poll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listening;
  ::epoll_ctl(poll, EPOLL_CTL_ADD, listening, &event);
  std::vector<epoll_event> ready(256);
  std::vector<char> input(65536);
  std::string output;
  for (;;) {
    int n = ::epoll_wait(poll, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[static_cast<std::size_t>(i)].data.fd;
      if (fd == listening) {
        int peer = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK);
        if (peer < 0) continue;
        int on = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        event.events = EPOLLIN;
        event.data.fd = peer;
        ::epoll_ctl(poll, EPOLL_CTL_ADD, peer, &event);
        continue;
      }
      ssize_t got = ::recv(fd, input.data(), input.size(), 0);
      if (got <= 0) {
        ::close(fd);
        continue;
      }
      // One answer for every request head that ended in this read (wrk sends whole heads).
      std::string_view bytes(input.data(), static_cast<std::size_t>(got));
      output.clear();
      for (std::size_t at = bytes.find("\r\n\r\n"); at != std::string_view::npos;
           at = bytes.find("\r\n\r\n", at + 4)) {
        output += answer;
      }
      if (!output.empty()) ::send(fd, output.data(), output.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string body_file;
  std::uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--body") body_file = argv[i + 1];
    if (name == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  std::ifstream in(body_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "usage: kv-minimal-server --body FILE [--port N]\n");
    return 2;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int first = listen_on(port);
  port = port_of(first);
  int second = listen_on(port);
  std::thread(serve, first, std::cref(answer)).detach();
  std::thread(serve, second, std::cref(answer)).detach();
  std::printf("listening %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  return 0;
}
