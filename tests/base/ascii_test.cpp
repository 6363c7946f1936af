#include "base/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kv::base {
namespace {

using namespace std::string_literals;

struct lower_case {
  std::string name;
  std::string text;
  std::string lowered;
};

TEST(Ascii, LowerChangesOnlyAToZ) {
  const lower_case cases[] = {
      {"empty", "", ""},
      {"letters", "Content-Type", "content-type"},
      {"both ends of the range", "AZ az", "az az"},
      {"neighbours of the range stay", "@[`{", "@[`{"},
      {"digits and underscore stay", "Ivan_Petrov99", "ivan_petrov99"},
      {"UTF-8 Cyrillic stays byte for byte", "ВХОД Вход", "ВХОД Вход"},
      {"Latin-1 capitals stay", "\xC0\xC9\xDE", "\xC0\xC9\xDE"},
      {"zero byte kept", "A\0B"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lowered) << c.name;
  }
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC0'), '\xC0');
}

struct equals_case {
  std::string name;
  std::string a;
  std::string b;
  bool equal;
};

TEST(Ascii, IequalsIgnoresAsciiCaseOnly) {
  const equals_case cases[] = {
      {"both empty", "", "", true},
      {"same", "Host", "Host", true},
      {"other case", "HOST", "host", true},
      {"mixed", "Sec-Fetch-Dest", "sec-FETCH-dest", true},
      {"prefix is not equal", "Host", "Hos", false},
      {"longer is not equal", "Host", "Hostt", false},
      {"other letter", "Host", "Hosk", false},
      {"letter against the byte 32 away", "A", "!", false},
      {"@ is not `", "@", "`", false},
      {"[ is not {", "[", "{", false},
      {"Cyrillic case is not folded", "Вход", "вход", false},
      {"Cyrillic same bytes", "Вход", "Вход", true},
      {"Latin-1 case is not folded", "\xC0", "\xE0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

// The user's locale must not widen what counts as a letter.
TEST(Ascii, TheLocaleDoesNotMatter) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  std::string saved = before == nullptr ? "C" : before;
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr &&
      std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) {
    std::setlocale(LC_ALL, "");
  }
  EXPECT_EQ(ascii_lower("\xC0ZW"), "\xC0zw");
  EXPECT_FALSE(iequals("\xC0", "\xE0"));
  EXPECT_FALSE(iequals("\xD0\x92", "\xD0\xB2"));
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace kv::base
