// kv-load: loads of a hostile neighbour against a page server on 127.0.0.1, for scripts/bench.
//
//   kv-load flood PORT SECONDS
//     Ten real clients, each opening a connection per request (GET /, read the answer, close),
//     first alone and then beside 300 connections that send a request head a byte a second and
//     300 that send nothing, each opened again a second after the server has closed it (up to
//     600 new connections a second). Prints "alone <requests/s>" and "flood <requests/s>".
//
//   kv-load memory PORT PID
//     Bursts against the server of process PID, its resident memory (VmRSS) printed before, at
//     the peak and 10 s after each: 1,000 request heads of 1 MiB that never end; 200 clients that
//     ask for /big and never read; 10,000 idle connections. Prints "<burst> idle <MB> peak <MB>
//     after <MB>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::uint16_t port = 0;

int open_connection(bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // A reset at the close: the client's ports are not held in TIME_WAIT by the thousands.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (!blocking) {
    timeval none{0, 1};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request on a connection of its own; true when the whole answer came.
bool one_request() {
  int fd = open_connection();
  if (fd < 0) return false;
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool ok = send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:39765\r\n\r\n");
  std::string reply;
  char buffer[4096];
  while (ok) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = reply.find("\r\n\r\n");
    std::size_t length = reply.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos && length < end) {
      std::size_t body = std::strtoul(reply.c_str() + length + 16, nullptr, 10);
      if (reply.size() >= end + 4 + body) break;
    }
  }
  ::close(fd);
  return ok;
}

double clients_rate(int clients, std::chrono::seconds length) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        if (one_request()) ++done;
      }
    });
  }
  auto start = clock_type::now();
  std::this_thread::sleep_for(length);
  long counted = done;
  double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  stop = true;
  for (auto& thread : threads) thread.join();
  return static_cast<double>(counted) / seconds;
}

// 300 dribbling and 300 silent connections, each opened again once closed, until `stop`.
void flood(const std::atomic<bool>& stop) {
  struct attacker {
    int fd = -1;
    bool dribbles = false;
    clock_type::time_point next_byte;
  };
  std::vector<attacker> attackers(600);
  for (std::size_t i = 0; i < attackers.size(); ++i) attackers[i].dribbles = i % 2 == 0;
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:39765\r\nX-Slow: ";
  std::vector<std::size_t> sent(attackers.size(), 0);
  while (!stop) {
    auto now = clock_type::now();
    std::vector<pollfd> entries;
    for (std::size_t i = 0; i < attackers.size(); ++i) {
      attacker& a = attackers[i];
      if (a.fd < 0 && now >= a.next_byte) {
        a.fd = open_connection(false);
        a.next_byte = now;
        sent[i] = 0;
      }
      if (a.fd >= 0 && a.dribbles && now >= a.next_byte) {
        char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
        if (::send(a.fd, &byte, 1, MSG_NOSIGNAL) != 1) {
          ::close(a.fd);
          a.fd = -1;
          a.next_byte = now + 1s;
          continue;
        }
        ++sent[i];
        a.next_byte = now + 1s;
      }
      if (a.fd >= 0) entries.push_back({a.fd, POLLIN, 0});
    }
    ::poll(entries.data(), entries.size(), 20);
    for (const pollfd& entry : entries) {
      if (entry.revents == 0) continue;
      char buffer[512];
      ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      for (attacker& a : attackers) {
        if (a.fd == entry.fd) {
          ::close(a.fd);
          a.fd = -1;
          a.next_byte = now + 1s;  // opened again then
        }
      }
    }
  }
  for (attacker& a : attackers) {
    if (a.fd >= 0) ::close(a.fd);
  }
}

long resident_kb(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs `burst` while sampling the server's memory; prints idle, peak and 10 s after.
template <typename Burst>
void measure(const char* name, long pid, Burst burst) {
  long idle = resident_kb(pid);
  std::atomic<bool> running{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (running) {
      peak = std::max<long>(peak, resident_kb(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  burst();
  running = false;
  sampler.join();
  std::this_thread::sleep_for(10s);
  std::printf("%s: idle %.1f MB, peak %.1f MB, 10 s after %.1f MB\n", name, idle / 1024.0,
              peak / 1024.0, resident_kb(pid) / 1024.0);
  std::fflush(stdout);
}

std::vector<int> open_many(std::size_t count) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = open_connection();
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

void memory(long pid) {
  measure("1,000 unfinished heads of 1 MiB", pid, [] {
    std::vector<int> fds = open_many(1000);
    std::string piece = "GET / HTTP/1.1\r\nX-Long: " + std::string((1 << 20) - 64, 'a');
    for (int fd : fds) {
      timeval wait{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      send_all(fd, piece);
    }
    std::this_thread::sleep_for(1s);
    close_all(fds);
  });
  measure("200 clients of /big that never read", pid, [] {
    std::vector<int> fds = open_many(200);
    for (int fd : fds) send_all(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(3s);
    close_all(fds);
  });
  measure("10,000 idle connections", pid, [] {
    std::vector<int> fds = open_many(10000);
    std::this_thread::sleep_for(2s);
    close_all(fds);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kv-load flood PORT SECONDS | kv-load memory PORT PID\n");
    return 2;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string_view mode = argv[1];
  port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  if (mode == "flood") {
    std::chrono::seconds length(std::atoi(argv[3]));
    double alone = clients_rate(10, length);
    std::printf("alone %.0f\n", alone);
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::thread attack([&] { flood(stop); });
    std::this_thread::sleep_for(3s);  // the flood fills the cap first
    double flooded = clients_rate(10, length);
    stop = true;
    attack.join();
    std::printf("flood %.0f\n", flooded);
    return 0;
  }
  if (mode == "memory") {
    memory(std::atol(argv[3]));
    return 0;
  }
  return 2;
}
