#include "gateway/html_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kv::gateway {
namespace {

using namespace std::string_literals;

struct escape_case {
  std::string input;
  std::string escaped;
};

class html_escape_test : public testing::TestWithParam<escape_case> {};

TEST_P(html_escape_test, text_and_attribute) {
  EXPECT_EQ(escape_text(GetParam().input), GetParam().escaped);
  EXPECT_EQ(escape_attribute(GetParam().input), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    cases, html_escape_test,
    testing::Values(escape_case{"", ""}, escape_case{"Тальмар", "Тальмар"},
                    escape_case{"Ab_9-z", "Ab_9-z"},
                    escape_case{"<script>alert(1)</script>",
                                "&lt;script&gt;alert(1)&lt;/script&gt;"},
                    escape_case{"a & b", "a &amp; b"}, escape_case{"&amp;", "&amp;amp;"},
                    escape_case{R"(" onfocus="x)", "&#34; onfocus=&#34;x"},
                    escape_case{"it's", "it&#39;s"}, escape_case{"+ADw-", "&#43;ADw-"},
                    escape_case{"a\0b"s,
                                "a\xEF\xBF\xBD"
                                "b"},
                    // Bytes that are not UTF-8: a lone continuation byte, a cut sequence, an
                    // overlong "<" and an encoded surrogate each become U+FFFD per byte.
                    escape_case{"x\x80y", "x\xEF\xBF\xBDy"}, escape_case{"\xD0", "\xEF\xBF\xBD"},
                    escape_case{"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    escape_case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    escape_case{"КАВРОНА RP \xC2\xB7 <b>", "КАВРОНА RP \xC2\xB7 &lt;b&gt;"},
                    escape_case{"\xF0\x9F\x98\x80&", "\xF0\x9F\x98\x80&amp;"}));

}  // namespace
}  // namespace kv::gateway
