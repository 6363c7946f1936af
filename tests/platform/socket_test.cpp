#include "platform/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/raw_socket.h"

namespace kv::platform {
namespace {

int raw_socket(bool reuse_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

// A port that nothing holds right now.
std::uint16_t free_port() {
  auto probe = listen_loopback(0);
  EXPECT_TRUE(probe);
  std::uint16_t port = local_port(*probe);
  close_socket(*probe);
  return port;
}

TEST(GuardSocket, FailsWhileAnyOtherSocketListensOnOrHoldsThePort) {
  struct case_row {
    const char* holder;
    bool reuse_address;
    bool listening;
  };
  for (const case_row& row :
       {case_row{"another instance", true, true}, case_row{"a plain listener", false, true},
        case_row{"a plain bound socket", false, false}}) {
    std::uint16_t port = free_port();
    int holder = raw_socket(row.reuse_address);
    ASSERT_TRUE(test::bind_loopback(holder, port));
    if (row.listening) {
      ASSERT_EQ(::listen(holder, 1), 0);
    }
    EXPECT_EQ(listen_loopback(port), std::nullopt) << row.holder;
    ::close(holder);
    auto after = listen_loopback(port);
    ASSERT_TRUE(after) << "free again after " << row.holder;
    close_socket(*after);
  }
}

TEST(GuardSocket, ARestartPassesOverConnectionsLeftInTimeWait) {
  auto first = listen_loopback(0);
  ASSERT_TRUE(first);
  std::uint16_t port = local_port(*first);
  // The server side closes first, so its end of the connection stays in TIME_WAIT.
  int client = raw_socket(false);
  ASSERT_TRUE(test::connect_loopback(client, port));
  int accepted = ::accept(static_cast<int>(*first), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  close_socket(*first);

  auto second = listen_loopback(port);
  ASSERT_TRUE(second);
  EXPECT_EQ(local_port(*second), port);
  close_socket(*second);
}

}  // namespace
}  // namespace kv::platform
