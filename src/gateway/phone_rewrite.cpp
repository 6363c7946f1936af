#include "gateway/phone_rewrite.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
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

// One piece of the text being rewritten: bytes of the scanned text, or of an entry's text.
struct piece {
  static constexpr std::size_t kInserted = std::string_view::npos;
  std::string_view bytes;
  std::size_t origin;  // where `bytes` begins in the scanned text; kInserted for an entry's text
};

// A piece of an entry's text, by where its bytes are.
struct inserted_key {
  const char* data;
  std::size_t size;
  bool operator==(const inserted_key&) const = default;
};
struct inserted_key_hash {
  std::size_t operator()(const inserted_key& key) const {
    return std::hash<const char*>{}(key.data) ^ (key.size * std::size_t{0x9E3779B1});
  }
};

// Logical start of every piece, and the whole length as the last element.
std::vector<std::size_t> piece_starts(std::span<const piece> text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  std::size_t offset = 0;
  for (const piece& part : text) {
    starts.push_back(offset);
    offset += part.bytes.size();
  }
  starts.push_back(offset);
  return starts;
}

// Whether the pieces from `k` on begin with `search`.
bool begins_with(std::span<const piece> text, std::size_t k, std::string_view search) {
  for (; !search.empty(); ++k) {
    if (k == text.size()) return false;
    const std::string_view bytes = text[k].bytes;
    const std::size_t take = std::min(bytes.size(), search.size());
    if (std::memcmp(bytes.data(), search.data(), take) != 0) return false;
    search.remove_prefix(take);
  }
  return true;
}

// The occurrences of a search text that cross a boundary between two pieces. Together with the
// occurrences inside single pieces these are all occurrences, also those that an earlier entry's
// text (or the join it left by removing text) has made. Each is found at the first boundary it
// crosses, where it is cut after its j-th byte, 0 < j < size: at a boundary only the cuts whose
// bytes on either side are the ones there are compared.
class crossing_search {
 public:
  explicit crossing_search(std::string_view search) : search_(search) {
    if (search.size() < 2) return;
    // The cuts j by the byte before them, search[j - 1]; within a byte the larger j first, so
    // that the occurrences at a boundary come out from left to right.
    for (std::size_t j = 1; j < search.size(); ++j) {
      ++first_[static_cast<unsigned char>(search[j - 1]) + 1];
    }
    for (std::size_t b = 0; b < 256; ++b) first_[b + 1] += first_[b];
    cuts_.resize(search.size() - 1);
    std::array<std::uint32_t, 256> next{};
    std::copy_n(first_.begin(), 256, next.begin());
    for (std::size_t j = search.size() - 1; j >= 1; --j) {
      cuts_[next[static_cast<unsigned char>(search[j - 1])]++] = j;
    }
  }

  // Appends to `out`, from left to right, the logical starts of the occurrences that cross the
  // boundary before piece k (0 < k < text.size()) and begin in piece k - 1.
  void at_boundary(std::span<const piece> text, std::span<const std::size_t> starts, std::size_t k,
                   std::vector<std::size_t>& out) const {
    const std::string_view left = text[k - 1].bytes;
    const unsigned char before = static_cast<unsigned char>(left.back());
    const char after = text[k].bytes.front();
    for (std::uint32_t c = first_[before]; c < first_[before + 1]; ++c) {
      const std::size_t j = cuts_[c];
      if (j > left.size() || search_[j] != after) continue;
      if (std::memcmp(left.data() + left.size() - j, search_.data(), j - 1) != 0) continue;
      if (starts.back() - starts[k] < search_.size() - j) continue;
      if (begins_with(text, k, search_.substr(j))) out.push_back(starts[k] - j);
    }
  }

 private:
  std::string_view search_;
  std::array<std::uint32_t, 257> first_{};
  std::vector<std::uint32_t> cuts_;
};

// The logical starts of the occurrences that applying `entry` to the text would replace: the
// leftmost, or every one from left to right that does not overlap the one before, as
// apply_replacement chooses them in the written-out text; `starts` as piece_starts gives them.
// `scanned` holds every occurrence in the scanned text; those still whole inside one of its
// pieces are occurrences of the text now. The pieces are looked at from left to right, each with
// the occurrences that begin in it (inside it, then across its end, which begin later), so that
// for the leftmost one only the pieces up to it are looked at.
std::vector<std::size_t> occurrences_to_replace(std::span<const piece> text,
                                                std::span<const std::size_t> starts,
                                                const replacement& entry,
                                                std::span<const std::size_t> scanned) {
  const std::string_view search = entry.search;
  const crossing_search crossing(search);
  std::vector<std::size_t> found;
  // Most pieces of entries' texts are the same few texts (an entry that replaces every occurrence
  // leaves one per occurrence): each is searched once, not once per piece.
  std::unordered_map<inserted_key, std::vector<std::size_t>, inserted_key_hash> in_inserted;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const piece& part = text[i];
    if (part.origin != piece::kInserted) {
      // The scanned text's pieces keep their order, as do the occurrences found in it.
      const std::size_t end = part.origin + part.bytes.size();
      while (next < scanned.size() && scanned[next] < part.origin) ++next;
      while (next < scanned.size() && scanned[next] + search.size() <= end) {
        found.push_back(starts[i] + (scanned[next] - part.origin));
        ++next;
      }
    } else if (part.bytes.size() >= search.size()) {
      auto [known, added] =
          in_inserted.try_emplace(inserted_key{part.bytes.data(), part.bytes.size()});
      if (added) {
        for (std::size_t at = part.bytes.find(search); at != std::string_view::npos;
             at = part.bytes.find(search, at + 1)) {
          known->second.push_back(at);
        }
      }
      for (std::size_t at : known->second) found.push_back(starts[i] + at);
    }
    if (i + 1 < text.size()) crossing.at_boundary(text, starts, i + 1, found);
    if (entry.how_many == first && !found.empty()) return {found.front()};
  }
  std::vector<std::size_t> chosen;
  std::size_t position = 0;  // the next occurrence must start here or later
  for (std::size_t at : found) {
    if (at < position) continue;
    chosen.push_back(at);
    position = at + search.size();
  }
  return chosen;
}

// The text with `entry.search` at each of the logical starts `cuts` (ascending, not
// overlapping) replaced by `entry.text`; `starts` as piece_starts gives them. The pieces between
// replaced occurrences are copied as they are, in runs.
std::vector<piece> replaced(std::span<const piece> text, std::span<const std::size_t> starts,
                            std::span<const std::size_t> cuts, const replacement& entry) {
  std::vector<piece> out;
  out.reserve(text.size() + 2 * cuts.size());
  // Piece k's bytes from `from` to `to`.
  auto keep = [&out, text](std::size_t k, std::size_t from, std::size_t to) {
    if (from == to) return;
    const piece& part = text[k];
    const std::size_t origin =
        part.origin == piece::kInserted ? piece::kInserted : part.origin + from;
    out.push_back({part.bytes.substr(from, to - from), origin});
  };
  // The piece that holds the byte at logical offset `at`, from piece `k` on.
  auto holding = [starts](std::size_t k, std::size_t at) {
    return static_cast<std::size_t>(
        std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(k), starts.end() - 1, at) -
        starts.begin() - 1);
  };
  const std::size_t length = entry.search.size();
  std::size_t k = 0;     // the piece where the text still to be written begins
  std::size_t from = 0;  // and its offset in that piece
  for (const std::size_t cut : cuts) {
    const std::size_t p = holding(k, cut);
    if (p == k) {
      keep(k, from, cut - starts[k]);
    } else {
      keep(k, from, text[k].bytes.size());
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(k + 1),
                 text.begin() + static_cast<std::ptrdiff_t>(p));
      keep(p, 0, cut - starts[p]);
    }
    if (!entry.text.empty()) out.push_back({entry.text, piece::kInserted});
    const std::size_t end = cut + length;
    if (end == starts.back()) {
      k = text.size();
      from = 0;
    } else {
      k = holding(p, end);
      from = end - starts[k];
    }
  }
  if (k < text.size()) {
    keep(k, from, text[k].bytes.size());
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(k + 1), text.end());
  }
  return out;
}

// The pieces one after another, then `appended`, added to `out` with room made once.
void append_joined(std::span<const piece> pieces, std::string_view appended, std::string& out) {
  std::size_t length = out.size() + appended.size();
  for (const piece& part : pieces) length += part.bytes.size();
  out.reserve(length);
  for (const piece& part : pieces) out.append(part.bytes);
  out.append(appended);
}

}  // namespace

// Every occurrence of every search text of a table, overlapping ones included, found in one scan.
// The scan reads one gram of q bytes every `stride` bytes, where q + stride - 1 is the length of
// the shortest search text: every occurrence then holds exactly one sampled gram whose offset in
// the search text is below `stride`, so the entries' grams at those offsets name every candidate
// once. A byte per hash value (a table that stays in the first-level cache) tells which samples
// may be such a gram; those are looked up in a small hash table, and a candidate is confirmed by
// comparing the whole text.
class table_search {
 public:
  using found_type = std::vector<std::vector<std::size_t>>;

  // For the entries of `table` from `first_entry` on; the others are never found.
  table_search(std::span<const replacement> table, std::size_t first_entry) : table_(table) {
    std::size_t shortest = 0;
    for (std::size_t i = first_entry; i < table.size(); ++i) {
      std::size_t length = table[i].search.size();
      if (length != 0 && (shortest == 0 || length < shortest)) shortest = length;
    }
    if (shortest == 0) return;
    for (std::size_t i = first_entry; i < table.size(); ++i) {
      longest_ = std::max(longest_, table[i].search.size());
    }
    gram_ = std::min<std::size_t>(4, shortest);
    stride_ = shortest - gram_ + 1;
    // Counted into buckets in this order, so that within a bucket an entry's larger offsets come
    // first and each entry's occurrences come out in ascending order.
    std::vector<slot> slots;
    for (std::size_t i = first_entry; i < table.size(); ++i) {
      const std::string_view search = table[i].search;
      if (search.empty()) continue;
      for (std::size_t offset = stride_; offset-- > 0;) {
        slots.push_back({load(search.data() + offset, gram_),
                         load(search.data() + search.size() - gram_, gram_),
                         static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(offset)});
      }
    }
    for (const slot& s : slots) {
      const std::uint32_t h = hash(s.gram);
      maybe_[h] = 1;
      ++bucket_start_[bucket(h) + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) bucket_start_[b + 1] += bucket_start_[b];
    slots_.resize(slots.size());
    std::array<std::uint32_t, kBuckets> next{};
    std::copy_n(bucket_start_.begin(), kBuckets, next.begin());
    for (const slot& s : slots) slots_[next[bucket(hash(s.gram))]++] = s;
  }

  // found[i]: the ascending offsets in `text` of every occurrence of table[i].search.
  found_type scan(std::string_view text) const {
    found_type found(table_.size());
    std::size_t next = 0;
    scan_part(text, next, true, found);
    return found;
  }

  // Adds to `found` the occurrences that the samples from `next` on show in `text`, and moves
  // `next` past them: with `whole` up to the end of the text, else only as far as every sample's
  // occurrences lie within it, so that a later call on a longer text goes on where this one ended.
  void scan_part(std::string_view text, std::size_t& next, bool whole, found_type& found) const {
    switch (gram_) {
      case 1:
        scan_with<1>(text, next, whole, found);
        break;
      case 2:
        scan_with<2>(text, next, whole, found);
        break;
      case 3:
        scan_with<3>(text, next, whole, found);
        break;
      case 4:
        scan_with<4>(text, next, whole, found);
        break;
      default:
        break;  // no entry has a search text
    }
  }

 private:
  static constexpr std::size_t kHashBits = 15;
  static constexpr std::size_t kBucketBits = 12;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

  struct slot {
    std::uint32_t gram;
    std::uint32_t last;  // the search text's last gram
    std::uint32_t entry;
    std::uint32_t offset;  // of the gram in the entry's search text
  };

  template <std::size_t length>
  static std::uint32_t load(const char* bytes) {
    if constexpr (length == 4) {
      std::uint32_t gram = 0;
      std::memcpy(&gram, bytes, 4);  // one load
      return gram;
    } else {
      return load(bytes, length);
    }
  }
  static std::uint32_t load(const char* bytes, std::size_t length) {
    std::uint32_t gram = 0;
    if (length == 4) return load<4>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
      gram |= std::uint32_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    return gram;
  }
  static std::uint32_t hash(std::uint32_t gram) {
    return (gram * std::uint32_t{0x9E3779B1}) >> (32 - kHashBits);
  }
  static std::size_t bucket(std::uint32_t hash) { return hash >> (kHashBits - kBucketBits); }

  template <std::size_t length>
  void scan_with(std::string_view text, std::size_t& next, bool whole, found_type& found) const {
    const char* base = text.data();
    const std::size_t size = text.size();
    // A sample at `at` names occurrences that end by at + longest_: short of the end, only the
    // samples whose every occurrence has arrived are taken.
    const std::size_t reach = whole ? length : longest_;
    if (size < reach) return;
    const std::size_t end = size - reach + 1;  // samples start before this
    std::size_t at = next;
    // A branch per sample, rarely taken: cheaper than gathering the samples' bits into a mask.
    for (; at < end; at += stride_) {
      const std::uint32_t h = hash(load<length>(base + at));
      if (maybe_[h] != 0) {
        confirm<length>(base, size, at, found);
      }
    }
    next = std::max(next, at);
  }

  template <std::size_t length>
  void confirm(const char* base, std::size_t size, std::size_t at, found_type& found) const {
    const std::uint32_t gram = load<length>(base + at);
    const std::size_t b = bucket(hash(gram));
    for (std::uint32_t k = bucket_start_[b]; k < bucket_start_[b + 1]; ++k) {
      const slot& s = slots_[k];
      if (s.gram != gram || s.offset > at) continue;
      const std::size_t start = at - s.offset;
      const std::string_view search = table_[s.entry].search;
      if (search.size() > size - start) continue;
      // The last gram first: many a script's grams begin a search text that does not follow.
      if (load<length>(base + start + search.size() - length) != s.last) continue;
      if (std::memcmp(base + start, search.data(), search.size()) == 0) {
        found[s.entry].push_back(start);
      }
    }
  }

  std::span<const replacement> table_;
  std::size_t gram_ = 0;
  std::size_t stride_ = 0;
  std::size_t longest_ = 0;                                        // of the search texts
  std::array<std::uint8_t, std::size_t{1} << kHashBits> maybe_{};  // a byte per hash value
  std::array<std::uint32_t, kBuckets + 1> bucket_start_{};
  std::vector<slot> slots_;
};

namespace {

// The search of `table` from its first entry: the phone table's made once for the process.
std::shared_ptr<const table_search> search_of(std::span<const replacement> table) {
  if (table.data() == kPhoneReplacements.data() && table.size() == kPhoneReplacements.size()) {
    static const auto phone = std::make_shared<const table_search>(kPhoneReplacements, 0);
    return phone;
  }
  return std::make_shared<const table_search>(table, 0);
}

}  // namespace

replacement_scan::replacement_scan(std::span<const replacement> table)
    : table_(table), search_(search_of(table)), found_(table.size()) {}
replacement_scan::~replacement_scan() = default;
replacement_scan::replacement_scan(replacement_scan&&) noexcept = default;
replacement_scan& replacement_scan::operator=(replacement_scan&&) noexcept = default;

void replacement_scan::advance(std::string_view arrived) {
  search_->scan_part(arrived, next_, false, found_);
}

std::vector<std::vector<std::size_t>> replacement_scan::finish(std::string_view whole) {
  search_->scan_part(whole, next_, true, found_);
  next_ = 0;
  std::vector<std::vector<std::size_t>> found(table_.size());
  found.swap(found_);
  return found;
}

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
  replacement_scan scan(table);
  apply_replacements(text, table, appended, out, scan);
}

void apply_replacements(std::string_view text, std::span<const replacement> table,
                        std::string_view appended, std::string& out, replacement_scan& arrived) {
  // The text is held as a list of pieces of `text` and of the entries' texts, so that no entry
  // copies it; it is written out once, after the last entry. One scan before the first entry
  // finds where every search text occurs in `text`; each entry then looks only at those places,
  // inside the entries' texts and across the boundaries between pieces.
  std::vector<piece> pieces;
  if (!text.empty()) pieces.push_back({text, 0});
  std::vector<std::vector<std::size_t>> scanned = arrived.finish(text);
  std::string held;  // the text written out, once it had too many pieces
  // About one boundary per 256 bytes keeps their search well under a scan of the text.
  const std::size_t most_pieces = std::max<std::size_t>(4096, text.size() / 256);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const replacement& entry = table[i];
    if (entry.search.empty() || pieces.empty()) continue;
    const std::vector<std::size_t> starts = piece_starts(pieces);
    std::vector<std::size_t> found = occurrences_to_replace(pieces, starts, entry, scanned[i]);
    if (found.empty()) continue;
    pieces = replaced(pieces, starts, found, entry);
    // Every boundary is looked at by each later entry: a text cut into very many pieces (a
    // script full of one search text) is written out instead and scanned again for the entries
    // still to come.
    if (pieces.size() > most_pieces && i + 1 < table.size()) {
      std::string flat;
      append_joined(pieces, {}, flat);
      held.swap(flat);
      pieces.assign(1, piece{held, 0});
      scanned = table_search(table, i + 1).scan(held);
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

void rewrite_phone_script(std::string_view script, std::string_view appended, std::string& out,
                          replacement_scan& arrived) {
  apply_replacements(script, kPhoneReplacements, appended, out, arrived);
}

}  // namespace kv::gateway
