// The sign-in page as the browser gets it, written out in full, for tests to compare answers with
// instead of with what the code under test renders. The values must need no escaping.
#pragma once

#include <string>
#include <string_view>

namespace kv::test {

inline std::string login_page_text(std::string_view world, std::string_view title,
                                   std::string_view info, std::string_view token) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"ru\">\n"
         "<meta charset=\"utf-8\">\n"
         "<title>Вход \u00B7 Каврона RP</title>\n"
         "<style>\n"
         ":root{color-scheme:dark}\n"
         "body{font:16px system-ui;color:#fafafa;background:#10131a}\n"
         "form{max-width:380px;margin:6vh auto;padding:24px;border:1px solid #ffffff25;"
         "border-radius:20px;background:#1a202a}\n"
         "input,button{display:block;width:100%;padding:13px;border-radius:10px;border:none;"
         "margin:8px 0 15px;box-sizing:border-box;font:inherit;background:#282f3e;color:white}\n"
         "button{background:#ffad52;color:#10131a;font-weight:700;cursor:pointer}\n"
         "small{color:#ffb36b}\n"
         "</style>\n"
         "<form method=\"post\" action=\"login\" target=\"_self\">\n"
         "<small>КАВРОНА RP \u00B7 " +
         std::string(world) +
         "</small>\n"
         "<h2>" +
         std::string(title) +
         "</h2>\n"
         "<p>" +
         std::string(info) +
         "</p>\n"
         "<input type=\"hidden\" name=\"csrf\" value=\"" +
         std::string(token) +
         "\">\n"
         "<label>Игровой ник<input name=\"nick\" maxlength=\"24\" required "
         "autocomplete=\"username\"></label>\n"
         "<label>Пароль<input type=\"password\" name=\"password\" required "
         "autocomplete=\"current-password\"></label>\n"
         "<details><summary>Подтверждение через /cabinet</summary><input name=\"code\" "
         "placeholder=\"Код из игры\" maxlength=\"24\"></details>\n"
         "<button type=\"submit\">Войти</button>\n"
         "</form>\n"
         "<script src=\"login.js\"></script>\n";
}

}  // namespace kv::test
