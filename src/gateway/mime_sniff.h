// Content-type sniffing for content that comes without a declared type, by the WHATWG MIME
// Sniffing rules for a resource of unknown type in a browsing context (HTML, XML and PDF
// included, fonts not), over at most the first 512 bytes. Text types carry their charset. The
// answer is always a type, "application/octet-stream" when nothing more specific is found.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv::gateway {

inline constexpr std::size_t kSniffLength = 512;

// The sniffed type of `content`, e.g. "image/png" or "text/html; charset=utf-8".
std::string_view sniff_content_type(std::string_view content);

}  // namespace kv::gateway
