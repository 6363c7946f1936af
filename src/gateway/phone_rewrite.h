// The text replacements that adapt the cabinet's phone script to the launcher's app: one fixed,
// ordered table, each entry applied to the result of the one before.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

// apply_replacements with phone_replacements().
std::string rewrite_phone_script(std::string_view script, std::string_view appended = {});
void rewrite_phone_script(std::string_view script, std::string_view appended, std::string& out);

}  // namespace kv::gateway
