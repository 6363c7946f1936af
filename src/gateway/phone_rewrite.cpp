#include "gateway/phone_rewrite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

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

// Finds `search` by looking for its rarest byte first (the standard search looks for the first
// byte, and in a script that is often a quote or a letter met every few bytes).
class finder {
 public:
  finder(std::string_view search, const std::array<std::size_t, 256>& counts) : search_(search) {
    auto count = [&](std::size_t i) { return counts[static_cast<unsigned char>(search[i])]; };
    for (std::size_t i = 1; i < search.size(); ++i) {
      if (count(i) < count(anchor_)) anchor_ = i;
    }
    // A second byte, checked before the whole comparison.
    second_ = anchor_ == 0 ? search.size() - 1 : 0;
    for (std::size_t i = 0; i < search.size(); ++i) {
      if (i != anchor_ && count(i) < count(second_)) second_ = i;
    }
  }

  // The first occurrence in `text` at `from` or later, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    if (text.size() < search_.size() || from > text.size() - search_.size()) {
      return std::string_view::npos;
    }
    const char* base = text.data();
    const char* scan = base + from + anchor_;
    const char* end = base + (text.size() - search_.size()) + anchor_ + 1;
    const char anchor = search_[anchor_];
    while (scan < end) {
      const void* hit = std::memchr(scan, anchor, static_cast<std::size_t>(end - scan));
      if (hit == nullptr) break;
      const char* start = static_cast<const char*>(hit) - anchor_;
      if (start[second_] == search_[second_] &&
          std::memcmp(start, search_.data(), search_.size()) == 0) {
        return static_cast<std::size_t>(start - base);
      }
      scan = static_cast<const char*>(hit) + 1;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view search_;
  std::size_t anchor_ = 0;
  std::size_t second_ = 0;
};

// How often each byte occurs in the first bytes of `text`: enough to tell rare bytes from common.
std::array<std::size_t, 256> byte_counts(std::string_view text) {
  std::array<std::size_t, 256> counts{};
  for (char c : text.substr(0, 16384)) ++counts[static_cast<unsigned char>(c)];
  return counts;
}

// Logical start of every piece of `text`, and its whole length as the last element.
std::vector<std::size_t> piece_starts(std::span<const std::string_view> text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  std::size_t offset = 0;
  for (std::string_view part : text) {
    starts.push_back(offset);
    offset += part.size();
  }
  starts.push_back(offset);
  return starts;
}

// Every occurrence of `search` that crosses a boundary between two pieces, by its logical start,
// ascending. Together with the occurrences inside single pieces these are all occurrences, also
// those that an earlier entry's text (or the join it left by removing text) has made.
std::vector<std::size_t> occurrences_across(std::span<const std::string_view> text,
                                            std::span<const std::size_t> starts,
                                            std::string_view search) {
  std::vector<std::size_t> across;
  const std::size_t reach = search.size() - 1;
  std::string window;
  for (std::size_t k = 1; k < text.size(); ++k) {
    const std::size_t boundary = starts[k];
    // The bytes from `reach` before the boundary to `reach` after it, gathered across pieces.
    const std::size_t first = boundary >= reach ? boundary - reach : 0;
    const std::size_t last = std::min(starts.back(), boundary + reach);
    if (boundary - first == 0 || last - boundary == 0) continue;
    window.clear();
    std::size_t piece = k;
    while (piece > 0 && starts[piece] > first) --piece;
    for (std::size_t at = first; at < last; ++piece) {
      std::size_t from = at - starts[piece];
      std::size_t take = std::min(text[piece].size() - from, last - at);
      window.append(text[piece].substr(from, take));
      at += take;
    }
    for (std::size_t at = window.find(search); at != std::string::npos && first + at < boundary;
         at = window.find(search, at + 1)) {
      across.push_back(first + at);
    }
  }
  // An occurrence crossing several boundaries is found at each of them.
  std::sort(across.begin(), across.end());
  across.erase(std::unique(across.begin(), across.end()), across.end());
  return across;
}

// The logical starts of the occurrences that applying `entry` to the text would replace: the
// leftmost, or every one from left to right that does not overlap the one before, as
// apply_replacement chooses them in the written-out text.
std::vector<std::size_t> occurrences_to_replace(std::span<const std::string_view> text,
                                                const replacement& entry, const finder& finder) {
  const std::string_view search = entry.search;
  const std::vector<std::size_t> starts = piece_starts(text);
  const std::vector<std::size_t> across = occurrences_across(text, starts, search);
  std::vector<std::size_t> chosen;
  std::size_t next_across = 0;
  std::size_t piece = 0;
  std::size_t position = 0;  // the next occurrence must start here or later
  while (true) {
    while (next_across < across.size() && across[next_across] < position) ++next_across;
    const std::size_t limit = next_across < across.size() ? across[next_across] : starts.back();
    // The leftmost occurrence inside one piece that starts before `limit`, if any.
    std::size_t inside = std::string_view::npos;
    while (piece < text.size() && starts[piece] < limit) {
      if (starts[piece + 1] > position) {
        std::size_t from = position > starts[piece] ? position - starts[piece] : 0;
        std::size_t at = finder.find(text[piece], from);
        if (at != std::string_view::npos) {
          inside = starts[piece] + at;
          break;
        }
      }
      ++piece;
    }
    const std::size_t at = std::min(inside, limit);
    if (at == starts.back()) break;
    chosen.push_back(at);
    if (entry.how_many == first) break;
    position = at + search.size();
    while (piece < text.size() && starts[piece + 1] <= position) ++piece;
  }
  return chosen;
}

// The text with `entry.search` at each of the logical starts `cuts` (ascending, not
// overlapping) replaced by `entry.text`.
std::vector<std::string_view> replaced(std::span<const std::string_view> text,
                                       std::span<const std::size_t> cuts,
                                       const replacement& entry) {
  std::vector<std::string_view> out;
  out.reserve(text.size() + 2 * cuts.size());
  auto keep = [&out](std::string_view part) {
    if (!part.empty()) out.push_back(part);
  };
  const std::size_t length = entry.search.size();
  std::size_t cut = 0;
  bool entered = false;  // the text of cuts[cut] has been written
  std::size_t begin = 0;
  for (std::string_view part : text) {
    const std::size_t end = begin + part.size();
    std::size_t at = begin;
    while (at < end) {
      if (cut < cuts.size() && cuts[cut] <= at) {
        // Inside a replaced occurrence, which may go on into the next pieces.
        if (!entered) keep(entry.text);
        entered = true;
        at = std::min(end, cuts[cut] + length);
        if (at == cuts[cut] + length) {
          ++cut;
          entered = false;
        }
        continue;
      }
      const std::size_t stop = cut < cuts.size() ? std::min(end, cuts[cut]) : end;
      keep(part.substr(at - begin, stop - at));
      at = stop;
    }
    begin = end;
  }
  return out;
}

// The pieces one after another, then `appended`, added to `out` with room made once.
void append_joined(std::span<const std::string_view> pieces, std::string_view appended,
                   std::string& out) {
  std::size_t length = out.size() + appended.size();
  for (std::string_view part : pieces) length += part.size();
  out.reserve(length);
  for (std::string_view part : pieces) out.append(part);
  out.append(appended);
}

std::string joined(std::span<const std::string_view> pieces, std::string_view appended) {
  std::string out;
  append_joined(pieces, appended, out);
  return out;
}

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

void apply_replacements(std::string_view text, std::span<const replacement> table,
                        std::string_view appended, std::string& out) {
  // The text is held as a list of views of `text` and of the replacement texts, so that no entry
  // copies it; it is written out once, after the last entry.
  std::vector<std::string_view> pieces;
  if (!text.empty()) pieces.push_back(text);
  const std::array<std::size_t, 256> counts = byte_counts(text);
  std::string held;  // the text written out, once it had too many pieces
  // About one boundary per 256 bytes keeps their search well under a scan of the text.
  const std::size_t most_pieces = std::max<std::size_t>(4096, text.size() / 256);
  for (const replacement& entry : table) {
    if (entry.search.empty() || pieces.empty()) continue;
    std::vector<std::size_t> found =
        occurrences_to_replace(pieces, entry, finder(entry.search, counts));
    if (found.empty()) continue;
    pieces = replaced(pieces, found, entry);
    // Every boundary is searched by each later entry: a text cut into very many pieces (a script
    // full of one search text) is written out instead, one copy as each entry used to make.
    if (pieces.size() > most_pieces) {
      std::string flat = joined(pieces, {});
      held.swap(flat);
      pieces.assign(1, held);
    }
  }
  out.clear();
  append_joined(pieces, appended, out);
}

std::string apply_replacements(std::string_view text, std::span<const replacement> table,
                               std::string_view appended) {
  std::string out;
  apply_replacements(text, table, appended, out);
  return out;
}

std::string rewrite_phone_script(std::string_view script, std::string_view appended) {
  return apply_replacements(script, kPhoneReplacements, appended);
}

void rewrite_phone_script(std::string_view script, std::string_view appended, std::string& out) {
  apply_replacements(script, kPhoneReplacements, appended, out);
}

}  // namespace kv::gateway
