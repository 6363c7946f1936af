#include "gateway/phone_rewrite.h"

#include <array>

namespace kv::gateway {
namespace {

using enum replacement::count;

// Entry 7 takes the season call out of its first place before entries 8 and 15 write texts that
// begin the same way, so the order of the table is part of its meaning.
constexpr std::array<replacement, 16> kPhoneReplacements = {{
    {"'Обзор'", "'Персонаж'", all},
    {"const keys=tabs.filter(",
     "const keys=tabs.filter(k=>!['person','pass','rating','bonus'].includes(k)).filter(", first},
    {"if(p==='person')h+=", "if(p==='home')h+=", first},
    {"+row('Ник',d.nick)+row('Уровень',d.level)", "", first},
    {"+btn('pass','Боевой пропуск  →',true)", "", first},
    {"+btn('bonus','Награды за вход')", "", first},
    {"if(p==='pass')h+=season();", "", first},
    {"if(p==='bonus')h+=", "if(p==='pass')h+=", first},
    {"btn('bonus','Отметить вход')+", "", first},
    {"esc(d.root)+'skin/'", "esc('./')+'skin/'", first},
    {"location.href='./'",
     "let f=document.createElement('form');f.method='post';f.action='logout';"
     "let t=document.createElement('input');t.name='csrf';t.type='hidden';"
     "t.value=document.querySelector('[name=csrf]').content;f.append(t);document.body.append(f);"
     "f.submit()",
     first},
    {"refresh().catch(e=>", "page=document.body.dataset.mode;refresh().catch(e=>", first},
    {"page=\"home\"", "page=document.body.dataset.mode", all},
    {"esc(d.root)+'complaints", "esc('./')+'complaints", all},
    {"s.innerHTML=h;", "if(p==='pass')h+=season();s.innerHTML=h;addDocs(p);", first},
    {"openPage(k==='bal'",
     "if(k==='back'||k==='home')return openPage(document.body.dataset.mode);openPage(k==='bal'",
     first},
}};

}  // namespace

std::span<const replacement> phone_replacements() {
  return kPhoneReplacements;
}

std::string apply_replacement(std::string text, const replacement& entry) {
  if (entry.search.empty()) return text;
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(entry.search, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(entry.text);
    from = at + entry.search.size();
    if (entry.how_many == first) break;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::string rewrite_phone_script(std::string script) {
  for (const replacement& entry : kPhoneReplacements) {
    script = apply_replacement(std::move(script), entry);
  }
  return script;
}

}  // namespace kv::gateway
