#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace kv::base {
namespace {

using namespace std::string_literals;

struct hex_case {
  std::string name;
  std::string bytes;
  std::string text;
};

TEST(Hex, TwoLowerCaseDigitsAByteHighHalfFirst) {
  const hex_case cases[] = {
      {"empty", "", ""},
      {"zero byte", "\0"s, "00"},
      {"one digit values keep their leading zero", "\x01\x0f", "010f"},
      {"high half first", "\x10\xf0", "10f0"},
      {"letters are lower case", "\xab\xcd\xef", "abcdef"},
      {"top bit set (signed char on most targets)", "\x80\xff", "80ff"},
      {"text", "Kv", "4b76"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(c.bytes), c.text) << c.name;
  }
}

TEST(Hex, ByteSpanGivesTheSameText) {
  std::array<std::uint8_t, 256> all{};
  std::string as_text;
  for (int i = 0; i < 256; ++i) {
    all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    as_text.push_back(static_cast<char>(i));
  }
  std::string text = hex_lower(all);
  EXPECT_EQ(text, hex_lower(as_text));
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(20, 4), "0a0b");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
}

}  // namespace
}  // namespace kv::base
