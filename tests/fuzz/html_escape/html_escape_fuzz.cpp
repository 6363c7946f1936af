// libFuzzer target of the login page's escaper. No raw markup character of the input survives:
// the output holds no < > " ' at all and every & in it begins one of the escaper's entities.
// Decoding those entities gives the input back, with NUL and every byte that is not part of
// well-formed UTF-8 turned into U+FFFD; so the output is well-formed UTF-8 without NUL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/html_escape.h"

namespace {

using kv::fuzz::check;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct entity {
  std::string_view text;
  char stands_for;
};
constexpr std::array<entity, 6> kEntities = {{
    {"&amp;", '&'},
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&#34;", '"'},
    {"&#39;", '\''},
    {"&#43;", '+'},
}};

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length, or a
// length of 0 when the sequence is ill-formed (overlong, a surrogate, above U+10FFFF, cut short).
struct decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

decoded decode_utf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead >= 0xF8 || text.size() < length) return {};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF) return {};
  if (value >= 0xD800 && value <= 0xDFFF) return {};
  return {value, length};
}

// The input as the escaped page must show it.
std::string shown(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    decoded d = decode_utf8(input);
    if (d.length == 0 || d.code_point == 0) {
      out += kReplacement;
      input.remove_prefix(d.length == 0 ? 1 : d.length);
      continue;
    }
    out += input.substr(0, d.length);
    input.remove_prefix(d.length);
  }
  return out;
}

// Undoes the entities; fails the run on an & that begins none of them.
std::string unescaped(std::string_view escaped) {
  std::string out;
  while (!escaped.empty()) {
    if (escaped.front() != '&') {
      out.push_back(escaped.front());
      escaped.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const entity& e : kEntities) {
      if (escaped.starts_with(e.text)) {
        out.push_back(e.stands_for);
        escaped.remove_prefix(e.text.size());
        known = true;
        break;
      }
    }
    check(known, "every & of the output begins an entity");
  }
  return out;
}

void check_escaped(std::string_view input, const std::string& escaped) {
  check(escaped.find_first_of("<>\"'") == std::string::npos, "no < > \" ' survives");
  check(escaped.find('\0') == std::string::npos, "no NUL survives");
  check(unescaped(escaped) == shown(input), "the entities decode to the input");
  check(shown(escaped) == escaped, "the output is well-formed UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text = kv::gateway::escape_text(input);
  check_escaped(input, text);
  check(kv::gateway::escape_attribute(input) == text, "text and attribute escape alike");
  return 0;
}
