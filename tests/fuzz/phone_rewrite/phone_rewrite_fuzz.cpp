// libFuzzer target of the phone-script rewrite: on any script its result equals, byte for byte,
// that of a plain reference that applies the sixteen replacements one by one in their order, each
// to the result of the one before. The reference keeps its own copy of the table, so a change of
// either the table or the way it is applied shows here. An input whose first byte is odd is read
// as a recipe instead: each further pair of bytes picks one of the table's texts and a beginning,
// end or middle of it, so that the scripts tried are made of the pieces whose joins matter. The
// script is also rewritten from a scan fed it as it would arrive, in pieces of a size that the
// input's length picks, with the same result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/phone_rewrite.h"

namespace {

struct entry {
  std::string_view search;
  std::string_view text;
  bool all;  // every non-overlapping occurrence from left to right, else the leftmost only
};

constexpr std::array<entry, 16> kReplacements = {{
    {"'Обзор'", "'Персонаж'", true},
    {"const keys=tabs.filter(",
     "const keys=tabs.filter(k=>!['person','pass','rating','bonus'].includes(k)).filter(", false},
    {"if(p==='person')h+=", "if(p==='home')h+=", false},
    {"+row('Ник',d.nick)+row('Уровень',d.level)", "", false},
    {"+btn('pass','Боевой пропуск  →',true)", "", false},
    {"+btn('bonus','Награды за вход')", "", false},
    {"if(p==='pass')h+=season();", "", false},
    {"if(p==='bonus')h+=", "if(p==='pass')h+=", false},
    {"btn('bonus','Отметить вход')+", "", false},
    {"esc(d.root)+'skin/'", "esc('./')+'skin/'", false},
    {"location.href='./'",
     "let f=document.createElement('form');f.method='post';f.action='logout';let "
     "t=document.createElement('input');t.name='csrf';t.type='hidden';t.value=document."
     "querySelector('[name=csrf]').content;f.append(t);document.body.append(f);f.submit()",
     false},
    {"refresh().catch(e=>", "page=document.body.dataset.mode;refresh().catch(e=>", false},
    {"page=\"home\"", "page=document.body.dataset.mode", true},
    {"esc(d.root)+'complaints", "esc('./')+'complaints", true},
    {"s.innerHTML=h;", "if(p==='pass')h+=season();s.innerHTML=h;addDocs(p);", false},
    {"openPage(k==='bal'",
     "if(k==='back'||k==='home')return openPage(document.body.dataset.mode);openPage(k==='bal'",
     false},
}};

std::string reference(std::string script) {
  for (const entry& e : kReplacements) {
    std::size_t at = script.find(e.search);
    while (at != std::string::npos) {
      script.replace(at, e.search.size(), e.text);
      if (!e.all) break;
      at = script.find(e.search, at + e.text.size());
    }
  }
  return script;
}

}  // namespace

// The script a recipe describes: per pair of bytes, a text of the table (a search text or an
// entry's text) or, past them, one byte as it is; and how much of it is taken.
std::string from_recipe(const std::uint8_t* data, std::size_t size) {
  std::string script;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::size_t pick = data[i] % (2 * kReplacements.size() + 8);
    if (pick >= 2 * kReplacements.size()) {
      script.push_back(static_cast<char>(data[i + 1]));
      continue;
    }
    const entry& e = kReplacements[pick / 2];
    const std::string_view text = pick % 2 == 0 ? e.search : e.text;
    const std::size_t cut = text.empty() ? 0 : data[i + 1] % text.size();
    switch (data[i + 1] / 64) {
      case 0:
        script += text;
        break;
      case 1:
        script += text.substr(0, cut);
        break;
      case 2:
        script += text.substr(cut);
        break;
      default:
        script += text.substr(cut / 2, cut - cut / 2);
        break;
    }
  }
  return script;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string script = size > 0 && data[0] % 2 == 1
                           ? from_recipe(data + 1, size - 1)
                           : std::string(reinterpret_cast<const char*>(data), size);
  std::string rewritten = kv::gateway::rewrite_phone_script(script);
  kv::fuzz::check(rewritten == reference(script), "the rewrite equals the reference");
  kv::gateway::replacement_scan arriving(kv::gateway::phone_replacements());
  const std::size_t piece = 1 + size % 61;
  for (std::size_t arrived = piece; arrived < script.size(); arrived += piece) {
    arriving.advance(std::string(script, 0, arrived));
  }
  std::string from_arrival;
  kv::gateway::rewrite_phone_script(script, "", from_arrival, arriving);
  kv::fuzz::check(from_arrival == rewritten, "the rewrite from a scan on arrival is the same");
  return 0;
}
