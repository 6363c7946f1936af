#include "gateway/login_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "assets.h"
#include "gateway/login_page_text.h"

namespace kv::gateway {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The whole page, byte for byte: its one script from the page server, four inputs, a closed
// details element.
TEST(LoginPage, IsTheSignInPageWithTheValuesInPlace) {
  EXPECT_EQ(login_page({"Тальмар", "Госуслуги", "Вход нужен.", "tok-1_A"}),
            test::login_page_text("Тальмар", "Госуслуги", "Вход нужен.", "tok-1_A"));
  EXPECT_EQ(login_page({"Ирвена", "Рейтинг", "", "abc"}),
            test::login_page_text("Ирвена", "Рейтинг", "", "abc"));
}

TEST(LoginPage, TemplateHasEachPlaceholderOnce) {
  for (std::string_view name : {"{{.World}}", "{{.Title}}", "{{.Info}}", "{{.Token}}"}) {
    EXPECT_EQ(count(embedded::login_html, name), 1u) << name;
  }
  EXPECT_NE(embedded::login_html.find("value=\"{{.Token}}\""), std::string_view::npos);
}

TEST(LoginPage, EscapesEveryValueForItsPlace) {
  std::string page = login_page({"<i>W&</i>", "T\"'", "</p><script>x()</script>", "\"><b x=\""});
  EXPECT_NE(page.find("<small>КАВРОНА RP \u00B7 &lt;i&gt;W&amp;&lt;/i&gt;</small>"),
            std::string::npos);
  EXPECT_NE(page.find("<h2>T&#34;&#39;</h2>"), std::string::npos);
  EXPECT_NE(page.find("<p>&lt;/p&gt;&lt;script&gt;x()&lt;/script&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("name=\"csrf\" value=\"&#34;&gt;&lt;b x=&#34;\">"), std::string::npos);
  // The page's own script element is the only one.
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_NE(page.find("<script src=\"login.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.find("<b "), std::string::npos);
}

}  // namespace
}  // namespace kv::gateway
