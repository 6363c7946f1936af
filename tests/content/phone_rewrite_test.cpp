#include "gateway/phone_rewrite.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::gateway {
namespace {

using enum replacement::count;

std::size_t occurrences(std::string_view text, std::string_view search) {
  std::size_t n = 0;
  for (std::size_t at = text.find(search); at != std::string_view::npos;
       at = text.find(search, at + search.size())) {
    ++n;
  }
  return n;
}

TEST(PhoneRewrite, TableHasSixteenEntriesWithTheirCounts) {
  auto table = phone_replacements();
  ASSERT_EQ(table.size(), 16u);
  // Only entries 1, 13 and 14 replace every occurrence.
  for (std::size_t i = 0; i < table.size(); ++i) {
    bool all_occurrences = i == 0 || i == 12 || i == 13;
    EXPECT_EQ(table[i].how_many == all, all_occurrences) << "entry " << i + 1;
  }
  EXPECT_EQ(table[4].search, "+btn('pass','Боевой пропуск  \u2192',true)");
  EXPECT_EQ(table[12].search, "page=\"home\"");
}

struct apply_case {
  std::string name;
  replacement entry;
  std::string before;
  std::string after;
};

TEST(PhoneRewrite, ApplyCountsFirstAndAll) {
  const apply_case cases[] = {
      {"all, three times",
       {"'Обзор'", "'Персонаж'", all},
       "a'Обзор'b'Обзор''Обзор'",
       "a'Персонаж'b'Персонаж''Персонаж'"},
      {"first only", {"x+=", "y+=", first}, "x+=1;x+=2;", "y+=1;x+=2;"},
      {"absent", {"nothing", "x", all}, "text", "text"},
      {"empty replacement removes", {"+row()", "", first}, "a+row()b+row()", "ab+row()"},
      {"non-overlapping from the left", {"aa", "b", all}, "aaaaa", "bba"},
      {"replacement not searched again", {"a", "aa", all}, "aXa", "aaXaa"},
      {"empty text", {"a", "b", all}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_replacement(c.before, c.entry), c.after) << c.name;
  }
}

TEST(PhoneRewrite, ScriptWithoutSearchTextsIsUnchanged) {
  std::string script = "function f(){return 1}\nconsole.log(\"Обзор\", page='home');\n";
  EXPECT_EQ(rewrite_phone_script(script), script);
}

TEST(PhoneRewrite, OrderOfEntriesSevenEightAndFifteen) {
  // The season call of the pass page, then the bonus page, then the render.
  std::string script =
      "function render(p){let h='';"
      "if(p==='pass')h+=season();"
      "if(p==='bonus')h+=bonus();"
      "s.innerHTML=h;}"
      "function again(){s.innerHTML=h;}";
  std::string rewritten = rewrite_phone_script(script);
  EXPECT_EQ(rewritten,
            "function render(p){let h='';"
            "if(p==='pass')h+=bonus();"
            "if(p==='pass')h+=season();s.innerHTML=h;addDocs(p);}"
            "function again(){s.innerHTML=h;}");
  // Entry 7 removed the original call; entry 15 wrote the only season call, at the first render.
  EXPECT_EQ(occurrences(rewritten, "season()"), 1u);
  EXPECT_EQ(occurrences(rewritten, "addDocs(p);"), 1u);
}

TEST(PhoneRewrite, OrderMattersAgainstAReorderedTable) {
  // A season call after the first render: entry 7 removes it, entry 15 writes the new one. With
  // entry 7 applied last it would remove the new call instead and leave the old one in place.
  std::string script = "s.innerHTML=h;if(p==='pass')h+=season();";
  auto table = phone_replacements();
  std::string reordered = script;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i != 6) reordered = apply_replacement(reordered, table[i]);
  }
  reordered = apply_replacement(reordered, table[6]);
  EXPECT_EQ(reordered, "s.innerHTML=h;addDocs(p);if(p==='pass')h+=season();");
  EXPECT_EQ(rewrite_phone_script(script), "if(p==='pass')h+=season();s.innerHTML=h;addDocs(p);");
}

TEST(PhoneRewrite, EveryEntryOnAFixtureScript) {
  std::string script =
      "const apps={home:['Обзор'],pass:['Боевой пропуск']};let page=\"home\";\n"
      "const keys=tabs.filter(k=>apps[k]);\n"
      "function render(p){let h='';"
      "if(p==='person')h+=row('Обзор',1)+row('Ник',d.nick)+row('Уровень',d.level)"
      "+btn('pass','Боевой пропуск  →',true)+btn('bonus','Награды за вход');"
      "if(p==='person')h+=x;"
      "if(p==='pass')h+=season();"
      "if(p==='bonus')h+=btn('bonus','Отметить вход')+tracks();"
      "h+='<img src=\"'+esc(d.root)+'skin/'+d.skin+'.png\">';"
      "h+='<a href=\"'+esc(d.root)+'complaints\">'+'<a href=\"'+esc(d.root)+'complaints/admin\">';"
      "s.innerHTML=h;}\n"
      "function out(){location.href='./'}\n"
      "function act(k){if(k==='back'){page=\"home\"}openPage(k==='bal'?'bank':k)}\n"
      "refresh().catch(e=>fail(e));\n";
  std::string expected =
      "const apps={home:['Персонаж'],pass:['Боевой пропуск']};"
      "let page=document.body.dataset.mode;\n"
      "const "
      "keys=tabs.filter(k=>!['person','pass','rating','bonus'].includes(k)).filter(k=>apps[k]);"
      "\n"
      "function render(p){let h='';"
      "if(p==='home')h+=row('Персонаж',1);"
      "if(p==='person')h+=x;"
      "if(p==='pass')h+=tracks();"
      "h+='<img src=\"'+esc('./')+'skin/'+d.skin+'.png\">';"
      "h+='<a href=\"'+esc('./')+'complaints\">'+'<a href=\"'+esc('./')+'complaints/admin\">';"
      "if(p==='pass')h+=season();s.innerHTML=h;addDocs(p);}\n"
      "function out(){let f=document.createElement('form');f.method='post';f.action='logout';"
      "let t=document.createElement('input');t.name='csrf';t.type='hidden';"
      "t.value=document.querySelector('[name=csrf]').content;f.append(t);"
      "document.body.append(f);f.submit()}\n"
      "function act(k){if(k==='back'){page=document.body.dataset.mode}"
      "if(k==='back'||k==='home')return openPage(document.body.dataset.mode);"
      "openPage(k==='bal'?'bank':k)}\n"
      "page=document.body.dataset.mode;refresh().catch(e=>fail(e));\n";
  EXPECT_EQ(rewrite_phone_script(script), expected);
}

}  // namespace
}  // namespace kv::gateway
