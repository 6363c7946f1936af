#include "gateway/complaints.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace kv::gateway {
namespace {

constexpr std::string_view kFirstRoot = "/cabinet/";
constexpr std::string_view kSecondRoot = "/cabinet/irvena/";
constexpr std::string_view kCapability =
    "/1/home/0123456789abcdef0123456789abcdef0123456789abcdef/";

std::string prefix() {
  return "<style>body{background:#121923;color:white;font:16px system-ui;padding:20px}"
         "a{color:#ffb75a}textarea,button{padding:9px;max-width:95%}</style><a href=\"" +
         std::string(kCapability) + "\">← Госуслуги</a>";
}

struct page_case {
  std::string name;
  std::string_view root;
  std::string body;
  std::string rewritten;  // what follows the prefix
};

// Names the case in test listings (rather than dumping the object's bytes).
void PrintTo(const page_case& c, std::ostream* out) {
  *out << c.name;
}

class ComplaintPage : public testing::TestWithParam<page_case> {};

TEST_P(ComplaintPage, IsThePrefixAndTheRewrittenBody) {
  const page_case& c = GetParam();
  EXPECT_EQ(complaint_page(c.body, c.root, kCapability), prefix() + c.rewritten);
}

const std::string cap(kCapability);

INSTANTIATE_TEST_SUITE_P(
    Cases, ComplaintPage,
    testing::Values(
        page_case{"empty_body", kFirstRoot, "", ""},
        page_case{
            "complaint_links_move_under_the_capability", kFirstRoot,
            "<form action=\"/cabinet/complaints\"><a href=\"/cabinet/complaints/evidence/7\">",
            "<form action=\"" + cap + "complaints\"><a href=\"" + cap + "complaints/evidence/7\">"},
        page_case{"other_cabinet_links_lead_to_the_app_root", kFirstRoot,
                  "<a href=\"/cabinet/phone\">p</a><a href=\"/cabinet/\">r</a>",
                  "<a href=\"" + cap + "\">p</a><a href=\"" + cap + "\">r</a>"},
        page_case{
            "the_other_worlds_complaint_link_leads_to_the_app_root", kSecondRoot,
            "<a href=\"/cabinet/complaints\">1</a><a href=\"/cabinet/irvena/complaints\">2</a>",
            "<a href=\"" + cap + "\">1</a><a href=\"" + cap + "complaints\">2</a>"},
        page_case{"a_link_holding_backslashes_and_dollars_is_replaced_whole", kFirstRoot,
                  "<a href=\"/cabinet/\\1$0&\">x</a>", "<a href=\"" + cap + "\">x</a>"},
        page_case{"a_link_without_a_closing_quote_stays", kFirstRoot,
                  "<a href=\"/cabinet/phone>x</a>", "<a href=\"/cabinet/phone>x</a>"},
        page_case{"a_link_with_a_byte_that_is_not_utf8_leads_to_the_app_root", kFirstRoot,
                  "<a href=\"/cabinet/\xff\">x</a>", "<a href=\"" + cap + "\">x</a>"},
        page_case{"a_link_with_cyrillic_letters_leads_to_the_app_root", kFirstRoot,
                  "<a href=\"/cabinet/при\">x</a>", "<a href=\"" + cap + "\">x</a>"},
        page_case{"links_outside_the_cabinet_stay", kFirstRoot,
                  "<a href=\"https://example.org/cabinet/\">x</a><img src=\"/cabinet/a.png\">",
                  "<a href=\"https://example.org/cabinet/\">x</a><img src=\"/cabinet/a.png\">"}),
    [](const testing::TestParamInfo<page_case>& param) { return param.param.name; });

}  // namespace
}  // namespace kv::gateway
