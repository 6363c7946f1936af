// The text replacements that adapt the cabinet's phone script to the launcher's app: one fixed,
// ordered table, each entry applied to the result of the one before.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::gateway {

struct replacement {
  enum class count { first, all };
  std::string_view search;
  std::string_view text;  // what takes the place of each replaced occurrence; may be empty
  count how_many;
};

// The sixteen entries, in the order in which they are applied.
std::span<const replacement> phone_replacements();

// Replaces the leftmost occurrence (count::first) or every non-overlapping occurrence from left to
// right (count::all) of `entry.search`. An absent search text changes nothing.
std::string apply_replacement(std::string text, const replacement& entry);

// The result of applying apply_replacement with each entry of `table` in order, each to the result
// of the one before (so an occurrence that an earlier entry's text creates is replaced as well),
// followed by `appended`. Reads the text in one scan that finds every entry's search text at once
// and copies it once, whatever the number of entries; a text that earlier entries cut into very
// many pieces (over max(4096, size / 256)) is written out and scanned once more for the entries
// still to come.
std::string apply_replacements(std::string_view text, std::span<const replacement> table,
                               std::string_view appended = {});

// The same, written into `out` (whatever it held before), whose memory is reused.
void apply_replacements(std::string_view text, std::span<const replacement> table,
                        std::string_view appended, std::string& out);

class table_search;

// Every occurrence of every search text of a table in a text that may arrive piece by piece:
// each advance() looks at what can be decided of the text so far, so that once the text is whole
// only its last few bytes are left to scan. The occurrences are the same however the text was cut.
// The table must outlive the scan.
class replacement_scan {
 public:
  explicit replacement_scan(std::span<const replacement> table);
  ~replacement_scan();
  replacement_scan(replacement_scan&&) noexcept;
  replacement_scan& operator=(replacement_scan&&) noexcept;

  // `arrived` is the text so far: the bytes of the call before (wherever they now lie) and more.
  void advance(std::string_view arrived);

  // found[i]: the ascending offsets in `whole` of every occurrence of entry i's search text,
  // overlapping ones included; `whole` is the text of the last advance() (if any) and the rest.
  // The scan then starts over, for another text.
  std::vector<std::vector<std::size_t>> finish(std::string_view whole);

 private:
  std::span<const replacement> table_;
  std::shared_ptr<const table_search> search_;
  std::size_t next_ = 0;  // the next place to sample
  std::vector<std::vector<std::size_t>> found_;
};

// apply_replacements on the text that `arrived`, a scan made for `table`, has been scanning (the
// occurrences are its finish()), written into `out`.
void apply_replacements(std::string_view text, std::span<const replacement> table,
                        std::string_view appended, std::string& out, replacement_scan& arrived);

// apply_replacements with phone_replacements().
std::string rewrite_phone_script(std::string_view script, std::string_view appended = {});
void rewrite_phone_script(std::string_view script, std::string_view appended, std::string& out);
void rewrite_phone_script(std::string_view script, std::string_view appended, std::string& out,
                          replacement_scan& arrived);

}  // namespace kv::gateway
