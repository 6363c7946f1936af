#include "gateway/phone_rewrite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// What the table means: each entry applied to the whole result of the one before.
std::string one_after_another(std::string text, std::span<const replacement> table) {
  for (const replacement& entry : table) text = apply_replacement(std::move(text), entry);
  return text;
}

struct table_case {
  std::string name;
  std::vector<replacement> table;
  std::string before;
  std::string after;
};

TEST(PhoneRewrite, LaterEntriesSeeWhatEarlierOnesWrote) {
  const table_case cases[] = {
      {"match inside an earlier text", {{"a", "bc", all}, {"cd", "X", all}}, "ad", "bX"},
      {"match across two earlier texts", {{"a", "x", all}, {"xx", "y", all}}, "aa", "y"},
      {"match made by a removal", {{"-", "", all}, {"ab", "Z", first}}, "a-b ab", "Z ab"},
      {"match across text, earlier text, text",
       {{"1", "2", first}, {"a2b", "ok", all}},
       "a1b",
       "ok"},
      {"match across three pieces", {{"1", "b", all}, {"abc", "!", all}}, "a1c", "!"},
      {"match across several earlier texts", {{"-", "b", all}, {"abbba", "!", all}}, "a---a", "!"},
      {"first only: the made match comes first",
       {{"q", "ab", first}, {"ab", "Z", first}},
       "q ab",
       "Z ab"},
      {"first only: the original match comes first",
       {{"q", "ab", first}, {"ab", "Z", first}},
       "ab q",
       "Z ab"},
      {"earlier entry took the text away", {{"xab", "", first}, {"ab", "Z", all}}, "xab ab", " Z"},
      {"made match, then an original one", {{"q", "a", first}, {"aa", "X", all}}, "qaaa", "XX"},
      {"made match overlaps an original one", {{"q", "a", first}, {"aa", "X", all}}, "qaa", "Xa"},
      {"original match overlaps a made one", {{"q", "a", first}, {"aa", "X", all}}, "aaq", "Xa"},
      {"overlapping occurrences, left first", {{"aa", "b", all}}, "aaaaa", "bba"},
      {"search with a border", {{"'x'", "y", all}}, "'x'x'x'", "yxy"},
      {"own text not searched again", {{"a", "aa", all}, {"aa", "b", all}}, "aXa", "bXb"},
      {"later entry undoes an earlier one", {{"a", "b", all}, {"b", "a", all}}, "ab", "aa"},
      {"whole text removed", {{"abc", "", first}, {"x", "y", all}}, "abc", ""},
      {"empty search changes nothing", {{"", "x", all}, {"a", "b", first}}, "aa", "ba"},
      {"empty text", {{"a", "b", all}}, "", ""},
      {"match at the very end", {{"b", "cd", first}, {"de", "!", all}}, "abe", "ac!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_after_another(c.before, c.table), c.after) << c.name << " (reference)";
    EXPECT_EQ(apply_replacements(c.before, c.table), c.after) << c.name;
  }
}

// Every text of up to nine letters over a small alphabet, against tables whose entries feed each
// other: a later search made of an earlier text, removals that join their neighbours, searches
// that overlap themselves, first-only entries.
TEST(PhoneRewrite, SameAsOneAfterAnotherOnEveryShortText) {
  const std::vector<std::vector<replacement>> tables = {
      {{"a", "bb", all}, {"bb", "a", first}, {"ab", "", all}, {"ba", "b", all}},
      {{"b", "", all}, {"aa", "c", all}, {"ca", "b", first}, {"cc", "ac", all}},
      {{"c", "ab", first}, {"aba", "c", all}, {"bab", "", first}, {"a", "a", all}},
      {{"aa", "b", all},
       {"bb", "a", all},
       {"ab", "ba", all},
       {"ba", "ab", first},
       {"aaa", "", all}},
      {{"abc", "c", all}, {"cc", "abc", all}, {"ca", "", all}, {"b", "cb", first}},
      // Only searches of three letters or more: the scan then reads grams of three bytes.
      {{"abc", "b", all}, {"bab", "ca", all}, {"aaba", "", first}, {"cab", "abca", all}},
  };
  const std::string letters = "abc";
  std::size_t compared = 0;
  for (std::size_t length = 0; length <= 9; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= letters.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::string text;
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= letters.size()) {
        text.push_back(letters[rest % letters.size()]);
      }
      for (const auto& table : tables) {
        ASSERT_EQ(apply_replacements(text, table), one_after_another(text, table))
            << "text " << text << ", table " << (&table - tables.data());
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100000u);
}

// A text that many replacements cut into very many pieces, some written out again on the way.
TEST(PhoneRewrite, SameAsOneAfterAnotherOnLongTextsWithManyMatches) {
  const std::vector<replacement> table = {{"a", "x", all},     {"xb", "y", all}, {"yy", "", all},
                                          {"yx", "ab", first}, {"b", "", all},   {"aa", "q", all}};
  const std::string units[] = {"ab", "aab", "abb", "ba", "b"};
  for (const std::string& unit : units) {
    for (std::size_t times : {100u, 5000u, 40000u}) {
      std::string text;
      for (std::size_t i = 0; i < times; ++i) text += unit;
      text += "a";
      ASSERT_EQ(apply_replacements(text, table), one_after_another(text, table))
          << unit << " x " << times;
    }
  }
}

std::string stand_in_script() {
  std::ifstream file(KV_SOURCE_DIR "/tools/cabinet/site/common/phone.js", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The stand-in cabinet's script once, as the benchmark makes it (repeated to 1 MiB), and with a
// changing comment before it, as the stand-in's changing mode serves it.
TEST(PhoneRewrite, SameAsOneAfterAnotherOnTheStandInScript) {
  const std::string script = stand_in_script();
  ASSERT_GT(script.size(), 1000u);
  const std::string once = one_after_another(script, phone_replacements());
  EXPECT_NE(once, script);
  EXPECT_EQ(rewrite_phone_script(script), once);
  std::string repeated;
  while (repeated.size() < (1u << 20)) repeated += script + "\n";
  EXPECT_EQ(rewrite_phone_script(repeated), one_after_another(repeated, phone_replacements()));
  for (int fetch : {1, 2, 1000}) {
    std::string changed = "/* fetch " + std::to_string(fetch) + " */\n" + repeated;
    EXPECT_EQ(rewrite_phone_script(changed), one_after_another(changed, phone_replacements()))
        << fetch;
  }
}

// For every two entries, the earlier one's search text after a beginning of the later one's,
// before an end of it, or between the two: replacing it (by its text, or by nothing) can make an
// occurrence of the later search text across its joins, or break one. Also both search texts side
// by side, either way.
TEST(PhoneRewrite, SameAsOneAfterAnotherForEveryPairOfEntries) {
  const auto table = phone_replacements();
  std::size_t compared = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      const std::string earlier(table[i].search);
      const std::string later(table[j].search);
      std::vector<std::string> texts = {earlier + later, later + earlier,
                                        earlier + later + earlier + later};
      for (std::size_t u = 0; u <= later.size(); ++u) {
        const std::string head = later.substr(0, u);
        const std::string tail = later.substr(u);
        texts.push_back(head + earlier);         // a later occurrence across its start
        texts.push_back(earlier + tail);         // across its end
        texts.push_back(head + earlier + tail);  // around it: made whole by a removal
      }
      for (const std::string& text : texts) {
        ASSERT_EQ(rewrite_phone_script(text), one_after_another(text, table))
            << "entries " << i + 1 << " and " << j + 1 << ", text " << text;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 8000u);
}

// Texts put together at random (seeded, so every run sees the same texts) from the table's own
// pieces: whole search texts and entry texts, their beginnings, ends and middles, and a few bytes
// of script between them.
TEST(PhoneRewrite, SameAsOneAfterAnotherOnRandomTextsOfTheTablesPieces) {
  const auto table = phone_replacements();
  std::vector<std::string_view> parts;
  for (const replacement& entry : table) {
    parts.push_back(entry.search);
    if (!entry.text.empty()) parts.push_back(entry.text);
  }
  const std::string filler = "'\"();=+h.x \n";
  std::mt19937 random(27);
  auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t count = 1 + below(12);
    for (std::size_t k = 0; k < count; ++k) {
      const std::string_view part = parts[below(parts.size())];
      switch (below(5)) {
        case 0:
        case 1:
          text += part;
          break;
        case 2:
          text += part.substr(0, below(part.size() + 1));
          break;
        case 3:
          text += part.substr(below(part.size() + 1));
          break;
        default: {
          std::size_t from = below(part.size() + 1);
          text += part.substr(from, below(part.size() - from + 1));
        }
      }
      for (std::size_t n = below(3); n > 0; --n) text += filler[below(filler.size())];
    }
    ASSERT_EQ(rewrite_phone_script(text), one_after_another(text, table))
        << "round " << round << ", text " << text;
  }
}

TEST(PhoneRewrite, AdjacentAbsentAndEmpty) {
  const auto table = phone_replacements();
  const std::vector<std::string> texts = {
      "",
      "'Обзор''Обзор''Обзор'",
      "page=\"home\"page=\"home\"",
      "s.innerHTML=h;s.innerHTML=h;",
      "if(p==='pass')h+=season();if(p==='pass')h+=season();s.innerHTML=h;",
      "if(p==='bonus')h+=if(p==='bonus')h+=",
      "esc(d.root)+'complaintsesc(d.root)+'complaints",
      "'Обзор",
      "Обзор'",
      "page=\"home",
      "nothing of the table here",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(rewrite_phone_script(text), one_after_another(text, table)) << text;
  }
  EXPECT_EQ(rewrite_phone_script("page=\"home\"page=\"home\""),
            "page=document.body.dataset.modepage=document.body.dataset.mode");
  EXPECT_EQ(rewrite_phone_script("'Обзор"), "'Обзор");
}

TEST(PhoneRewrite, AppendedTextFollowsTheRewrittenScript) {
  EXPECT_EQ(rewrite_phone_script("a'Обзор'", "\n//end"), "a'Персонаж'\n//end");
  EXPECT_EQ(rewrite_phone_script("", "tail"), "tail");
  EXPECT_EQ(apply_replacements("ab", std::vector<replacement>{{"ab", "x", all}}, "ab"), "xab");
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
  EXPECT_EQ(one_after_another(script, phone_replacements()), expected);
  // The script many times over: every first-only entry acts in the first copy only.
  std::string repeated;
  for (int i = 0; i < 50; ++i) repeated += script;
  EXPECT_EQ(rewrite_phone_script(repeated), one_after_another(repeated, phone_replacements()));
}

// The occurrences of a scan fed the text as it arrives, each time all of it so far copied to new
// memory (as a growing buffer may move), then finished on the whole.
std::vector<std::vector<std::size_t>> scanned_in_pieces(std::string_view text,
                                                        std::span<const replacement> table,
                                                        std::span<const std::size_t> cuts) {
  replacement_scan scan(table);
  for (std::size_t cut : cuts) scan.advance(std::string(text.substr(0, cut)));
  return scan.finish(text);
}

// Every search text of the table, alone, at the start, at the end and inside other bytes, with
// the text cut once (two pieces) at every place and twice (three pieces) at every pair of places:
// the scan as it arrives finds what one scan of the whole text finds, and the rewrite that goes
// on from it is that of the table entry by entry.
TEST(PhoneRewrite, ScanAsTheTextArrivesIsTheSameWhereverTheTextIsCut) {
  const auto table = phone_replacements();
  const struct {
    std::string before;
    std::string after;
  } surroundings[] = {{"", ""}, {"x=1;", ""}, {"", ";y=2"}, {"(function(){", "})();\n"}};
  std::size_t compared = 0;
  for (const replacement& entry : table) {
    for (const auto& around : surroundings) {
      const std::string text = around.before + std::string(entry.search) + around.after;
      const auto whole = replacement_scan(table).finish(text);
      const std::string expected = one_after_another(text, table);
      for (std::size_t first_cut = 0; first_cut <= text.size(); ++first_cut) {
        for (std::size_t second_cut = first_cut; second_cut <= text.size(); ++second_cut) {
          const std::vector<std::size_t> cuts =
              first_cut == second_cut ? std::vector<std::size_t>{first_cut}
                                      : std::vector<std::size_t>{first_cut, second_cut};
          ASSERT_EQ(scanned_in_pieces(text, table, cuts), whole)
              << text << " cut at " << first_cut << ", " << second_cut;
          replacement_scan scan(table);
          for (std::size_t cut : cuts) scan.advance(std::string_view(text).substr(0, cut));
          std::string rewritten;
          rewrite_phone_script(text, "", rewritten, scan);
          ASSERT_EQ(rewritten, expected) << text << " cut at " << first_cut << ", " << second_cut;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}

// Occurrences that overlap each other and a table whose shortest search text is one byte (grams
// of one byte, a sample at every place) or two, cut at every place and every pair of places.
TEST(PhoneRewrite, ScanAsTheTextArrivesIsTheSameForShortAndOverlappingSearchTexts) {
  const std::vector<std::vector<replacement>> tables = {
      {{"a", "bb", all}, {"bb", "a", first}, {"ab", "", all}, {"ba", "b", all}},
      {{"aa", "b", all}, {"aba", "c", first}, {"abcab", "", all}},
      {{"abcabc", "x", all}, {"cabca", "y", first}, {"bcabcab", "z", all}},
  };
  const std::string texts[] = {"", "a", "aaaa", "abcabcabcab", "ccabcabcaabab", "babababab"};
  for (const auto& table : tables) {
    for (const std::string& text : texts) {
      const auto whole = replacement_scan(table).finish(text);
      const std::string expected = one_after_another(text, table);
      for (std::size_t first_cut = 0; first_cut <= text.size(); ++first_cut) {
        for (std::size_t second_cut = first_cut; second_cut <= text.size(); ++second_cut) {
          const std::vector<std::size_t> cuts{first_cut, second_cut};
          ASSERT_EQ(scanned_in_pieces(text, table, cuts), whole)
              << text << " cut at " << first_cut << ", " << second_cut;
          replacement_scan scan(table);
          for (std::size_t cut : cuts) scan.advance(std::string_view(text).substr(0, cut));
          std::string rewritten;
          apply_replacements(text, table, "!", rewritten, scan);
          ASSERT_EQ(rewritten, expected + "!")
              << text << " cut at " << first_cut << ", " << second_cut;
        }
      }
    }
  }
}

// The 1 MiB script as the benchmark makes it, new at each fetch, arriving in pieces of the sizes
// a TLS receive hands over and of odd ones.
TEST(PhoneRewrite, ScanAsTheScriptArrivesRewritesItAsTheTableReads) {
  std::string script = "/* fetch 7 */\n";
  while (script.size() < (1u << 20)) script += stand_in_script() + "\n";
  const std::string expected = one_after_another(script, phone_replacements());
  for (std::size_t piece : {1u, 7u, 4096u, 16384u, 16411u, 1u << 20}) {
    replacement_scan scan(phone_replacements());
    for (std::size_t arrived = piece; arrived < script.size(); arrived += piece) {
      scan.advance(std::string_view(script).substr(0, arrived));
    }
    std::string rewritten;
    rewrite_phone_script(script, "", rewritten, scan);
    EXPECT_EQ(rewritten, expected) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace kv::gateway
