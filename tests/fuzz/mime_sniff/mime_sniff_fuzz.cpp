// libFuzzer target of content sniffing. Whatever the bytes: the answer is one of the types of the
// sniffing table, it depends on the first 512 bytes only, and a body that begins with the PNG
// signature is a PNG (the skin route relies on that).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/mime_sniff.h"

namespace {

using kv::fuzz::check;

// Every type the table of the WHATWG MIME Sniffing standard gives, as a web server applies it,
// and the answer when no row matches.
constexpr std::array<std::string_view, 34> kTableTypes = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/basic",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
    "text/plain; charset=utf-8",
};

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool in_table(std::string_view type) {
  return std::find(kTableTypes.begin(), kTableTypes.end(), type) != kTableTypes.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view type = kv::gateway::sniff_content_type(input);
  check(in_table(type), "the sniffed type is one of the table's");

  std::string_view head = input.substr(0, kv::gateway::kSniffLength);
  check(kv::gateway::sniff_content_type(head) == type, "only the first 512 bytes count");
  std::string longer(input);
  longer.append(600, '\x01');
  check(kv::gateway::sniff_content_type(longer) == type || size < kv::gateway::kSniffLength,
        "bytes past 512 change nothing");

  std::string png(kPngSignature);
  png += input;
  check(kv::gateway::sniff_content_type(png) == "image/png", "the PNG signature makes a PNG");
  return 0;
}
