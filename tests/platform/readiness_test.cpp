#include "platform/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/socket.h"
#include "support/raw_socket.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using reported = std::map<std::uint64_t, bool>;  // by key: whether an end came

// A set and loopback connections for it to watch: the test writes on their client ends.
class ReadinessSet : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = readiness_set::open();
    ASSERT_NE(set_, nullptr);
    auto listening = listen_loopback(0);
    ASSERT_TRUE(listening);
    listening_ = *listening;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (listening_ >= 0) close_socket(listening_);
  }

  // A new connection: its client end, and its server end (not yet added).
  std::pair<int, native_socket> connect() {
    int client = test::connect_raw(local_port(listening_));
    opened_socket server = accept_connection(listening_);
    EXPECT_GE(client, 0);
    EXPECT_TRUE(server.ok());
    fds_.push_back(client);
    fds_.push_back(static_cast<int>(server.socket));
    return {client, server.socket};
  }

  // The news the set hands over once its descriptor says it has some, by key (whether an end
  // came); none if it does not say so within a moment.
  std::map<std::uint64_t, bool> take_reported(std::chrono::milliseconds within = 5s) {
    std::map<std::uint64_t, bool> news_by_key;
    if (!wait_readable(set_->descriptor(), within)) return news_by_key;
    std::array<readiness_news, 16> taken{};
    std::size_t count = set_->take(taken);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(news_by_key.contains(taken[i].key)) << "reported twice in one take";
      news_by_key[taken[i].key] = taken[i].ended;
    }
    return news_by_key;
  }

  // How many sockets the set hands over right now, without waiting.
  std::size_t take_now() {
    std::array<readiness_news, 16> taken{};
    return set_->take(taken);
  }

  std::unique_ptr<readiness_set> set_;
  native_socket listening_ = -1;
  std::vector<int> fds_;
};

TEST_F(ReadinessSet, ReportsASocketOnceForEachArrivalUntilRead) {
  auto [client, server] = connect();
  ASSERT_TRUE(set_->add(server, 7));
  EXPECT_EQ(take_now(), 0u) << "nothing came";
  ASSERT_EQ(::send(client, "a", 1, 0), 1);
  EXPECT_EQ(take_reported(), (reported{{7, false}}));
  EXPECT_EQ(take_now(), 0u) << "reported once, though unread";
  ASSERT_EQ(::send(client, "b", 1, 0), 1);
  EXPECT_EQ(take_reported(), (reported{{7, false}})) << "more came, unread or not";
  char buffer[8];
  EXPECT_EQ(::recv(static_cast<int>(server), buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(take_now(), 0u);
}

TEST_F(ReadinessSet, ReportsWhatCameBeforeTheSocketWasAdded) {
  auto [client, server] = connect();
  ASSERT_EQ(::send(client, "early", 5, 0), 5);
  ASSERT_TRUE(set_->add(server, 1));
  EXPECT_EQ(take_reported(), (reported{{1, false}}));
}

TEST_F(ReadinessSet, ReportsThePeersEndAndItsReset) {
  struct case_row {
    const char* name;
    bool reset;
  };
  for (const case_row& row : {case_row{"orderly end", false}, case_row{"reset", true}}) {
    auto [client, server] = connect();
    ASSERT_TRUE(set_->add(server, 3));
    if (row.reset) {
      linger abort_at_close{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
      ::close(client);
      std::erase(fds_, client);
    } else {
      ::shutdown(client, SHUT_WR);
    }
    EXPECT_EQ(take_reported(), (reported{{3, true}})) << row.name;
    set_->remove(server);
  }
}

TEST_F(ReadinessSet, KeepsSocketsApartAndHandsOverNoMoreThanAsked) {
  auto [first_client, first] = connect();
  auto [second_client, second] = connect();
  ASSERT_TRUE(set_->add(first, 1));
  ASSERT_TRUE(set_->add(second, 2));
  ASSERT_EQ(::send(first_client, "x", 1, 0), 1);
  ASSERT_EQ(::send(second_client, "y", 1, 0), 1);
  ASSERT_TRUE(wait_readable(set_->descriptor(), 5s));
  std::multiset<std::uint64_t> keys;
  std::array<readiness_news, 1> one{};
  for (int take = 0; take < 2; ++take) {
    // The second arrival may be a moment behind the first.
    if (take == 1) {
      ASSERT_TRUE(wait_readable(set_->descriptor(), 5s));
    }
    ASSERT_EQ(set_->take(one), 1u);
    keys.insert(one[0].key);
  }
  EXPECT_EQ(keys, (std::multiset<std::uint64_t>{1, 2}));
  EXPECT_EQ(take_now(), 0u);
}

TEST_F(ReadinessSet, ARemovedSocketIsNeverReported) {
  auto [client, server] = connect();
  ASSERT_TRUE(set_->add(server, 5));
  ASSERT_EQ(::send(client, "a", 1, 0), 1);
  set_->remove(server);
  EXPECT_EQ(take_now(), 0u) << "what came before the removal is not handed over either";
  ASSERT_EQ(::send(client, "b", 1, 0), 1);
  EXPECT_EQ(take_now(), 0u);
}

}  // namespace
}  // namespace kv::platform
