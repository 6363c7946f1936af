#include "gateway/html_escape.h"

#include <cstddef>

#include "http/http.h"

namespace kv::gateway {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    std::size_t length = utf8_sequence_length(value);
    if (length == 0) {
      out += kReplacementCharacter;
      value.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      out += value.substr(0, length);
      value.remove_prefix(length);
      continue;
    }
    char c = value.front();
    value.remove_prefix(1);
    if (c == '+') {
      out += "&#43;";  // keeps UTF-7 sniffing of old browsers from seeing markup
    } else if (c == '\0') {
      out += kReplacementCharacter;
    } else if (std::string_view entity = http::html_entity(c); !entity.empty()) {
      out += entity;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Text and quoted attribute values share one set: quotes are escaped in text as well, so a value
// moved from one place to the other stays safe.
std::string escape_text(std::string_view value) {
  return escape(value);
}
std::string escape_attribute(std::string_view value) {
  return escape(value);
}

}  // namespace kv::gateway
