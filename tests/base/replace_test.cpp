#include "base/replace.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::base {
namespace {

struct replace_case {
  std::string name;
  std::string text;
  std::string from;
  std::string to;
  std::string all;
  std::string first;
};

TEST(Replace, LiteralLeftToRightWithoutOverlap) {
  const replace_case cases[] = {
      {"empty text", "", "a", "b", "", ""},
      {"absent", "<body>", "<p ", "x", "<body>", "<body>"},
      {"once", "<body class=a>", "<body ", "<body data-mode=\"home\" ",
       "<body data-mode=\"home\" class=a>", "<body data-mode=\"home\" class=a>"},
      {"several", "a-b-c", "-", "+", "a+b+c", "a+b-c"},
      {"at both ends", "xax", "x", "yy", "yyayy", "yyax"},
      {"whole text", "abc", "abc", "", "", ""},
      {"removal", "a, b, c", ", ", "", "abc", "ab, c"},
      {"occurrences do not overlap", "aaaa", "aa", "b", "bb", "baa"},
      {"odd run leaves the tail", "aaa", "aa", "b", "ba", "ba"},
      {"replacement holding the search text is not searched again", "ab", "a", "aa", "aab", "aab"},
      {"backslashes doubled", "a\\b\\\\c", "\\", "\\\\", "a\\\\b\\\\\\\\c", "a\\\\b\\\\c"},
      {"empty search matches nowhere", "abc", "", "x", "abc", "abc"},
      {"UTF-8 text", "Аккаунт</button> Аккаунт</button>", "Аккаунт</button>", "Выйти</button>",
       "Выйти</button> Выйти</button>", "Выйти</button> Аккаунт</button>"},
      {"path prefix", "/cabinet/talmar/complaints/1 /cabinet/talmar/complaints",
       "/cabinet/talmar/complaints", "/1/complaints/T/complaints",
       "/1/complaints/T/complaints/1 /1/complaints/T/complaints",
       "/1/complaints/T/complaints/1 /cabinet/talmar/complaints"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.all) << c.name;
    EXPECT_EQ(replace_first(c.text, c.from, c.to), c.first) << c.name;
  }
}

}  // namespace
}  // namespace kv::base
