#include "gateway/html_escape.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace kv::gateway {
namespace {

using namespace std::string_literals;

struct escape_case {
  std::string name;
  std::string input;
  std::string escaped;
};

void PrintTo(const escape_case& value, std::ostream* out) {
  *out << value.name;
}

class HtmlEscape : public testing::TestWithParam<escape_case> {};

TEST_P(HtmlEscape, TextAndAttribute) {
  EXPECT_EQ(escape_text(GetParam().input), GetParam().escaped);
  EXPECT_EQ(escape_attribute(GetParam().input), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlEscape,
    testing::Values(
        escape_case{"empty", "", ""}, escape_case{"cyrillic_kept", "Тальмар", "Тальмар"},
        escape_case{"token_kept", "Ab_9-z", "Ab_9-z"},
        escape_case{"tags", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        escape_case{"ampersand", "a & b", "a &amp; b"},
        escape_case{"entity_escaped_again", "&amp;", "&amp;amp;"},
        escape_case{"double_quote", R"(" onfocus="x)", "&#34; onfocus=&#34;x"},
        escape_case{"single_quote", "it's", "it&#39;s"}, escape_case{"plus", "+ADw-", "&#43;ADw-"},
        escape_case{"nul", "a\0b"s,
                    "a\xEF\xBF\xBD"
                    "b"},
        // Bytes that are not UTF-8 become U+FFFD, one per byte.
        escape_case{"lone_continuation", "x\x80y", "x\xEF\xBF\xBDy"},
        escape_case{"cut_sequence", "\xD0", "\xEF\xBF\xBD"},
        escape_case{"overlong_less_than", "\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        escape_case{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        escape_case{"middle_dot_kept", "КАВРОНА RP \xC2\xB7 <b>", "КАВРОНА RP \xC2\xB7 &lt;b&gt;"},
        escape_case{"four_byte_kept", "\xF0\x9F\x98\x80&", "\xF0\x9F\x98\x80&amp;"}),
    [](const testing::TestParamInfo<escape_case>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kv::gateway
