// libFuzzer target of the complaint-page rewrite. The first input byte picks the world, the rest
// is the cabinet's body. Whatever the body: the page begins with the style and the back link; no
// complaint link of the world's root is left; a link into the cabinet site survives only where the
// cabinet link pattern cannot match it (no closing quote, or a byte that is not UTF-8 before it);
// and for a body of well-formed UTF-8 the page equals that of a plain two-step reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/content.h"

namespace {

using kv::fuzz::check;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPrefixStyle =
    "<style>body{background:#121923;color:white;font:16px system-ui;padding:20px}"
    "a{color:#ffb75a}textarea,button{padding:9px;max-width:95%}</style>";
constexpr std::string_view kCabinetLink = "href=\"/cabinet/";

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when it is ill-formed.
std::size_t utf8_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead >= 0xF8 || text.size() < length) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool well_formed(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string replaced_all(std::string text, std::string_view search, std::string_view with) {
  for (std::size_t at = text.find(search); at != std::string::npos;
       at = text.find(search, at + with.size())) {
    text.replace(at, search.size(), with);
  }
  return text;
}

// The two steps by hand: complaint links move under the capability path, then every
// href="/cabinet/..." up to the next double quote becomes a link to the capability path.
std::string reference(std::string_view body, std::string_view root, std::string_view capability) {
  std::string moved = replaced_all(std::string(body), std::string(root) + "complaints",
                                   std::string(capability) + "complaints");
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = moved.find(kCabinetLink, from);
    std::size_t end = at == std::string::npos ? at : moved.find('"', at + kCabinetLink.size());
    if (end == std::string::npos) break;
    out.append(moved, from, at - from);
    out += "href=\"" + std::string(capability) + "\"";
    from = end + 1;
  }
  out.append(moved, from);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool second = data[0] & 1;
  const std::string root = second ? "/cabinet/irvena/" : "/cabinet/";
  const std::string capability = std::string(second ? "/2/" : "/1/") +
                                 (data[0] & 2 ? "home/" : "pass/") + std::string(kToken) + "/";
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string page = kv::gateway::complaint_page(body, root, capability);
  std::string prefix = std::string(kPrefixStyle) + "<a href=\"" + capability + "\">← Госуслуги</a>";
  check(page.starts_with(prefix), "the page begins with the style and the back link");
  std::string_view rewritten = std::string_view(page).substr(prefix.size());

  check(rewritten.find(root + "complaints") == std::string_view::npos,
        "no complaint link of the world's root is left");
  for (std::size_t at = rewritten.find(kCabinetLink); at != std::string_view::npos;
       at = rewritten.find(kCabinetLink, at + 1)) {
    std::size_t from = at + kCabinetLink.size();
    std::size_t end = rewritten.find('"', from);
    check(end == std::string_view::npos || !well_formed(rewritten.substr(from, end - from)),
          "a cabinet link survives only where the pattern cannot match");
  }
  if (well_formed(body)) {
    check(rewritten == reference(body, root, capability), "the rewrite equals the reference");
  }
  return 0;
}
