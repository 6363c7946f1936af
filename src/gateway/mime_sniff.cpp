#include "gateway/mime_sniff.h"

#include <array>
#include <cstdint>

namespace kv::gateway {
namespace {

using namespace std::string_view_literals;

enum class rule {
  masked,  // pattern & mask at the start (after white space when skip_whitespace)
  html,    // letters without regard to case, after white space, then a tag-terminating byte
  mp4,     // an "ftyp" box naming an "mp4" brand
  webm,    // an EBML header whose document type is "webm"
  text,    // no binary data byte after the leading white space
};

struct signature {
  rule kind;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte of the pattern must match exactly
  bool skip_whitespace;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr signature html(std::string_view tag) {
  return {rule::html, tag, {}, true, kHtml};
}
constexpr signature exact(std::string_view pattern, std::string_view type) {
  return {rule::masked, pattern, {}, false, type};
}
constexpr signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {rule::masked, pattern, mask, false, type};
}

// In order: the first row that matches decides. Hex escapes are split from following letters
// ("\x00" "AIFF") so that the letters are not read as more hex digits.
constexpr std::array kSignatures = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    signature{rule::masked, "<?xml", {}, true, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks; the mask ignores the fourth byte but the content must have it.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video.
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    signature{rule::mp4, {}, {}, false, "video/mp4"},
    signature{rule::webm, {}, {}, false, "video/webm"},
    // MP3 frames without an ID3 tag have no row: the standard's rule for them, as written, never
    // matches (its frame-size test compares with a negative bound).
    // No font rows: a browsing context does not sniff fonts. Archives: gzip, zip and RAR up to
    // version 4.
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    signature{rule::text, {}, {}, true, "text/plain; charset=utf-8"},
};

std::uint8_t byte_at(std::string_view data, std::size_t i) {
  return static_cast<std::uint8_t>(data[i]);
}

bool is_whitespace(std::uint8_t b) {
  return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' ';
}

bool is_tag_terminating(std::uint8_t b) {
  return b == ' ' || b == '>';
}

bool is_binary_data(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches_masked(std::string_view data, const signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    std::uint8_t mask = sig.mask.empty() ? 0xFF : byte_at(sig.mask, i);
    if ((byte_at(data, i) & mask) != byte_at(sig.pattern, i)) return false;
  }
  return true;
}

bool matches_html(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    std::uint8_t want = byte_at(tag, i);
    std::uint8_t have = byte_at(data, i);
    if (want >= 'A' && want <= 'Z') have &= 0xDF;
    if (have != want) return false;
  }
  return is_tag_terminating(byte_at(data, tag.size()));
}

std::uint32_t big_endian_32(std::string_view data) {
  return (std::uint32_t{byte_at(data, 0)} << 24) | (std::uint32_t{byte_at(data, 1)} << 16) |
         (std::uint32_t{byte_at(data, 2)} << 8) | std::uint32_t{byte_at(data, 3)};
}

// The first box is "ftyp", it fits in the data and its size is a multiple of 4; its major brand
// (bytes 8..10) begins with "mp4", whatever the box size, or one of its compatible brands (from
// byte 16 on, four bytes each, within the box) does. Bytes 12..15 are the major brand's version.
bool matches_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = big_endian_32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer that starts with `first`: one more than
// the number of its leading zero bits, at most 8.
std::size_t vint_length(std::uint8_t first) {
  std::size_t length = 1;
  for (std::uint8_t mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// The EBML header (1A 45 DF A3), then within its first 38 bytes a DocType element (ID 42 82)
// whose value, after its size and any 0x00 padding, is "webm".
bool matches_webm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data.substr(at, 2) != "\x42\x82"sv) continue;
    std::size_t size_at = at + 2;
    if (size_at >= data.size()) return false;
    std::size_t value_at = size_at + vint_length(byte_at(data, size_at));
    if (value_at >= data.size() - 4) return false;
    while (value_at < data.size() && byte_at(data, value_at) == 0) ++value_at;
    if (data.substr(value_at, 4) == "webm") return true;
  }
  return false;
}

bool matches_text(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (is_binary_data(byte_at(data, i))) return false;
  }
  return true;
}

}  // namespace

std::string_view sniff_content_type(std::string_view content) {
  std::string_view data = content.substr(0, kSniffLength);
  std::size_t first_non_whitespace = 0;
  while (first_non_whitespace < data.size() && is_whitespace(byte_at(data, first_non_whitespace))) {
    ++first_non_whitespace;
  }
  std::string_view trimmed = data.substr(first_non_whitespace);

  for (const signature& sig : kSignatures) {
    std::string_view input = sig.skip_whitespace ? trimmed : data;
    bool match = false;
    switch (sig.kind) {
      case rule::masked:
        match = matches_masked(input, sig);
        break;
      case rule::html:
        match = matches_html(input, sig.pattern);
        break;
      case rule::mp4:
        match = matches_mp4(input);
        break;
      case rule::webm:
        match = matches_webm(input);
        break;
      case rule::text:
        match = matches_text(input);
        break;
    }
    if (match) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace kv::gateway
