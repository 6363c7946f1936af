#include "friends/roster.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::friends {
namespace {

using names = std::vector<std::string>;

const std::string kRequest(
    "SAMP\x7f\x00\x00\x01\x61\x1e"
    "c",
    11);

std::string count_bytes(unsigned count) {
  return {static_cast<char>(count & 0xff), static_cast<char>((count >> 8) & 0xff)};
}

// One entry: the length byte, the name and `score_size` bytes of score.
std::string entry(const std::string& name, std::size_t score_size = 4) {
  return static_cast<char>(name.size()) + name + std::string(score_size, '\x07');
}

std::string entries(const std::vector<std::string>& list) {
  std::string bytes;
  for (const auto& name : list) bytes += entry(name);
  return bytes;
}

std::string reply(unsigned count, const std::string& body = {}) {
  return kRequest + count_bytes(count) + body;
}

// `count` distinct 24-character nicks, "Player_000000000000000000" and on.
names many_nicks(unsigned count) {
  names list;
  for (unsigned i = 0; i < count; ++i) {
    std::string digits = std::to_string(i);
    list.push_back("Player_" + std::string(17 - digits.size(), '0') + digits);
  }
  return list;
}

names lowered(names list) {
  for (auto& name : list) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return list;
}

struct roster_case {
  const char* what;
  std::string reply;
  player_list expected;
};

TEST(FriendsRoster, EveryRuleOfTheReply) {
  const names thousand = many_nicks(1000);
  const std::vector<roster_case> cases = {
      {"13 bytes with count 0 is the empty list", reply(0), names{}},
      {"one byte after count 0", reply(0, std::string(1, '\0')), std::nullopt},
      {"nothing at all", "", std::nullopt},
      {"an 11-byte echo without a count", kRequest, std::nullopt},
      {"a 12-byte echo with half a count", kRequest + '\0', std::nullopt},
      {"count 1000 with 1000 entries", reply(1000, entries(thousand)), lowered(thousand)},
      {"count 1001 with 1001 entries", reply(1001, entries(many_nicks(1001))), std::nullopt},
      {"count 1001 with 1000 entries", reply(1001, entries(thousand)), std::nullopt},
      {"count is little-endian: 256 entries", reply(256, entries(many_nicks(256))),
       lowered(many_nicks(256))},
      {"count bytes swapped", kRequest + std::string("\x00\x01", 2) + entries({"abc"}),
       std::nullopt},
      {"count 2 with one entry", reply(2, entry("Ivan")), std::nullopt},
      {"count 1 with two entries", reply(1, entry("Ivan") + entry("Petr")), std::nullopt},
      {"count 1 with no entry", reply(1), std::nullopt},
      {"length byte 0", reply(1, std::string(1, '\0') + "xxxx"), std::nullopt},
      {"length byte 25", reply(1, entry(std::string(25, 'a'))), std::nullopt},
      {"length byte 255", reply(1, entry(std::string(255, 'a'))), std::nullopt},
      {"length 24 with a nick", reply(1, entry(std::string(24, 'Z'))), names{std::string(24, 'z')}},
      {"length 24 but no nick is skipped", reply(1, entry(std::string(23, 'a') + "-")), names{}},
      {"last entry lacks a score byte", reply(2, entry("Ivan") + entry("Petr", 3)), std::nullopt},
      {"only entry lacks its score", reply(1, entry("Ivan", 0)), std::nullopt},
      {"name runs past the end",
       reply(1, std::string("\x05"
                            "ab",
                            3)),
       std::nullopt},
      {"trailing byte after the last entry", reply(1, entry("Ivan") + "x"), std::nullopt},
      {"bad names are skipped, the rest is read",
       reply(9, entries({"a", "ab", "Good_1", "a-bc", "a bc", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd",
                         "abc\n", std::string("ab\0c", 4), "last_ONE"})),
       names{"good_1", "last_one"}},
      {"every name skipped is the empty list", reply(3, entries({"ab", "-", "x y"})), names{}},
      {"names are lower-cased", reply(1, entry("Some_Player1")), names{"some_player1"}},
      {"repeats are kept in reply order", reply(4, entries({"Ivan", "bob", "ivan", "IVAN"})),
       names{"ivan", "bob", "ivan", "ivan"}},
      {"the score bytes are never read as names",
       reply(2,
             "\x03"
             "abc"
             "\x03"
             "xyz" +
                 entry("Petr")),
       names{"abc", "petr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(roster(c.reply, kRequest), c.expected);
  }
}

TEST(FriendsRoster, TheLargestAcceptableReplyIs29013Bytes) {
  std::string largest = reply(1000, entries(many_nicks(1000)));
  ASSERT_EQ(largest.size(), 29013u);
  ASSERT_TRUE(roster(largest, kRequest).has_value());
  EXPECT_EQ(roster(largest, kRequest)->size(), 1000u);
}

TEST(FriendsRoster, EveryEchoByteMustMatchTheRequest) {
  const std::string good = reply(1, entry("Ivan"));
  ASSERT_EQ(roster(good, kRequest), names{"ivan"});
  for (std::size_t at = 0; at < kRequest.size(); ++at) {
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      std::string changed = good;
      changed[at] = static_cast<char>(static_cast<std::uint8_t>(changed[at]) ^ flip);
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(flip));
      EXPECT_EQ(roster(changed, kRequest), std::nullopt);
    }
  }
}

TEST(FriendsRoster, TheRequestMustBeElevenBytes) {
  const std::string good = reply(0);
  EXPECT_EQ(roster(good, kRequest), names{});
  EXPECT_EQ(roster(good, kRequest.substr(0, 10)), std::nullopt);
  EXPECT_EQ(roster(good + "c", kRequest + "c"), std::nullopt);
  EXPECT_EQ(roster(good, ""), std::nullopt);
}

}  // namespace
}  // namespace kv::friends
