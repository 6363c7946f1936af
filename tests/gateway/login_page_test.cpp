#include "gateway/login_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "assets.h"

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

// The page's parts in document order, each found after the one before it.
TEST(LoginPage, follows_the_page_structure_in_order) {
  std::string page = login_page({"Тальмар", "Госуслуги", "Вход нужен.", "tok-1_A"});
  const std::string_view parts[] = {
      "<!DOCTYPE html>",
      "<meta charset=\"utf-8\">",
      "<style>",
      "body{font:16px system-ui;color:#fafafa;background:#10131a}",
      "form{max-width:380px;margin:6vh auto;padding:24px;border:1px solid #ffffff25;"
      "border-radius:20px;background:#1a202a}",
      "input,button{display:block;width:100%;padding:13px;border-radius:10px;border:none;"
      "margin:8px 0 15px;box-sizing:border-box;font:inherit;background:#282f3e;color:white}",
      "button{background:#ffad52;color:#10131a;font-weight:700;cursor:pointer}",
      "small{color:#ffb36b}",
      "</style>",
      "<form method=\"post\" action=\"login\" target=\"_self\">",
      "<small>КАВРОНА RP \u00B7 Тальмар</small>",
      "<h2>Госуслуги</h2>",
      "<p>Вход нужен.</p>",
      "<input type=\"hidden\" name=\"csrf\" value=\"tok-1_A\">",
      "<label>Игровой ник<input name=\"nick\" maxlength=\"24\" required "
      "autocomplete=\"username\"></label>",
      "<label>Пароль<input type=\"password\" name=\"password\" required "
      "autocomplete=\"current-password\"></label>",
      "<details><summary>Подтверждение через /cabinet</summary><input name=\"code\" "
      "placeholder=\"Код из игры\" maxlength=\"24\"></details>",
      "<button type=\"submit\">Войти</button>",
      "</form>",
  };
  std::size_t at = 0;
  for (std::string_view part : parts) {
    std::size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_EQ(count(page, "<input"), 4u);
  EXPECT_EQ(count(page, "<details>"), 1u);  // closed: no open attribute
}

TEST(LoginPage, template_has_each_placeholder_once) {
  for (std::string_view name : {"{{.World}}", "{{.Title}}", "{{.Info}}", "{{.Token}}"}) {
    EXPECT_EQ(count(embedded::login_html, name), 1u) << name;
  }
  EXPECT_NE(embedded::login_html.find("value=\"{{.Token}}\""), std::string_view::npos);
}

TEST(LoginPage, escapes_every_value_for_its_place) {
  std::string page = login_page({"<i>W&</i>", "T\"'", "</p><script>x()</script>", "\"><b x=\""});
  EXPECT_NE(page.find("<small>КАВРОНА RP \u00B7 &lt;i&gt;W&amp;&lt;/i&gt;</small>"),
            std::string::npos);
  EXPECT_NE(page.find("<h2>T&#34;&#39;</h2>"), std::string::npos);
  EXPECT_NE(page.find("<p>&lt;/p&gt;&lt;script&gt;x()&lt;/script&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("name=\"csrf\" value=\"&#34;&gt;&lt;b x=&#34;\">"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b "), std::string::npos);
}

TEST(LoginPage, renders_the_same_page_again) {
  login_values values{"Ирвена", "Рейтинг", "Вход", "abc"};
  EXPECT_EQ(login_page(values), login_page(values));
  EXPECT_NE(login_page(values), login_page({"Ирвена", "Рейтинг", "Вход", "abd"}));
}

}  // namespace
}  // namespace kv::gateway
