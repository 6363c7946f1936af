// libFuzzer target of the complaint-page rewrite. The first input byte picks the world, the rest
// is the cabinet's body. Whatever the body: the page begins with the style and the back link; no
// complaint link of the world's root is left; a link into the cabinet site survives only where it
// has no closing quote; and the page equals that of a plain two-step reference, byte for byte
// (the pattern sees bytes, not UTF-8 characters, so a page in another encoding is no exception).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/complaints.h"

namespace {

using kv::fuzz::check;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPrefixStyle =
    "<style>body{background:#121923;color:white;font:16px system-ui;padding:20px}"
    "a{color:#ffb75a}textarea,button{padding:9px;max-width:95%}</style>";
constexpr std::string_view kCabinetLink = "href=\"/cabinet/";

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
    check(end == std::string_view::npos, "a cabinet link survives only without a closing quote");
  }
  check(rewritten == reference(body, root, capability), "the rewrite equals the reference");
  return 0;
}
