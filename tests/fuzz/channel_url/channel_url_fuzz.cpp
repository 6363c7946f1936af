// libFuzzer target of the channel file's interface URL pattern: its verdict on any content must
// equal that of a hand-written reading of the format, "http://127.0.0.1:", a port of one to five
// digits not starting with 0, "/", 32 lower-case hex digits, "/", and optionally "#", one to five
// digits, "-" and 48 lower-case hex digits; nothing before or after, not even a line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "window/handshake.h"

namespace {

using kv::fuzz::check;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Takes the longest run (at most `most`) of characters for which `accepts` holds from the front
// of `text`; true when it was at least `least` long.
template <typename Accepts>
bool take_run(std::string_view& text, std::size_t least, std::size_t most, Accepts accepts) {
  std::size_t n = 0;
  while (n < text.size() && n < most && accepts(text[n])) ++n;
  if (n < least) return false;
  text.remove_prefix(n);
  return true;
}

bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

bool reference(std::string_view text) {
  if (!take(text, "http://127.0.0.1:")) return false;
  if (text.empty() || text.front() < '1' || text.front() > '9') return false;
  text.remove_prefix(1);
  take_run(text, 0, 4, is_digit);
  if (!take(text, "/")) return false;
  if (!take_run(text, 32, 32, is_lower_hex) || !take(text, "/")) return false;
  if (text.empty()) return true;
  if (!take(text, "#") || !take_run(text, 1, 5, is_digit) || !take(text, "-")) return false;
  if (!take_run(text, 48, 48, is_lower_hex)) return false;
  return text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  bool accepted = kv::window::is_interface_url(content);
  check(accepted == reference(content), "the pattern and the format agree");
  if (accepted) {
    std::string with_line_break(content);
    with_line_break.push_back('\n');
    check(!kv::window::is_interface_url(with_line_break), "a trailing line break is refused");
  }
  return 0;
}
