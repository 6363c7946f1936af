/*
 * Implements the message side of HTTP: a field list, query lookup, percent-decoding and the
 * handler's answer. A handler fills the response's headers first, then a write passes status,
 * headers and body to the sink in one call. The error and redirect helpers follow that order and
 * end in the same write, so they too do nothing to an answer already sent. Query and path decoding
 * share one routine that differs only in its treatment of "+".
 */
#include "http/http.h"

#include <algorithm>

#include "base/ascii.h"

namespace kv::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Both digits must lie inside the text, so a cut-off "%2" is copied as it stands. "%2F" gives
    // 2 * 16 + 15 = 47, which is "/".
    if (c == '%' && i + 2 < raw.size()) {
      int high = hex_value(raw[i + 1]);
      int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Decoded bytes are not scanned again: "%2541" becomes "%41", and "%2B" stays a plus even
        // in form decoding.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Only the markup characters: the anchor shows the location as it was sent.
std::string html_escape_url(std::string_view url) {
  std::string out;
  for (char c : url) {
    std::string_view entity = html_entity(c);
    if (entity.empty()) {
      out.push_back(c);
    } else {
      out += entity;
    }
  }
  return out;
}

std::string_view status_text(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace

std::string_view html_entity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return "";
  }
}

// The view points into the stored string, so it is good only until the list changes.
std::optional<std::string_view> header_list::first(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (base::iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view header_list::value(std::string_view name) const {
  return first(name).value_or(std::string_view());
}

// A replaced field moves to the end of the order, and its repeats collapse into one.
void header_list::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void header_list::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void header_list::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return base::iequals(field.first, name); });
}

std::optional<std::string> request::query_value(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    // Splitting comes before decoding, so an escaped "&" or "=" stays data: "a=1%262&a=3" yields
    // "1&2" for "a". A key without "=" yields an empty string, not nullopt.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (decode(key, true) == name) return decode(value, true);
  }
  return std::nullopt;
}

void response::write(int status, shared_body body) {
  if (written_) return;
  // Set before the sink runs, so a sink that throws still uses up the one write.
  written_ = true;
  send_(status, headers_, std::move(body));
}

void response::write(int status, std::string body) {
  if (written_) return;
  // The string's bytes move into the shared one; an empty body needs none.
  write(status,
        body.empty() ? shared_body() : std::make_shared<const std::string>(std::move(body)));
}

void error(response& w, int status, std::string_view text) {
  // A length set earlier for another body would not fit this text.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  w.write(status, std::move(body));
}

void redirect(response& w, const request& r, std::string_view location, int status) {
  w.header().set("Location", location);
  std::string body;
  // HEAD builds the same body as GET, so the headers derived from it agree.
  if (r.method == "GET" || r.method == "HEAD") {
    if (!w.header().contains("Content-Type")) {
      w.header().set("Content-Type", "text/html; charset=utf-8");
    }
    body = "<a href=\"" + html_escape_url(location) + "\">" + std::string(status_text(status)) +
           "</a>.\n\n";
  }
  w.write(status, std::move(body));
}

std::string decode_path(std::string_view raw) {
  return decode(raw, false);
}

}  // namespace kv::http
