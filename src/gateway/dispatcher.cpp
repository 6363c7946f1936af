#include "gateway/dispatcher.h"

#include <vector>

namespace kv::gateway {
namespace {

// Characters a path may carry unescaped in a Location; the rest are written as %XX.
bool keeps_in_path(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0x0f]);
}

// The clean path re-escaped, and the request's raw query with any non-ASCII byte escaped.
std::string location(std::string_view path, std::string_view raw_query) {
  std::string out;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (keeps_in_path(byte)) {
      out.push_back(c);
    } else {
      append_escaped(out, byte);
    }
  }
  if (!raw_query.empty()) {
    out.push_back('?');
    for (char c : raw_query) {
      auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) {
        append_escaped(out, byte);
      } else {
        out.push_back(c);
      }
    }
  }
  return out;
}

}  // namespace

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  for (std::string_view segment : kept) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty() || (path.ends_with('/') && clean != "/")) clean += '/';
  return clean;
}

namespace {

enum class route_kind { cabinet, online, own };  // own: the friends page and script, and the rest

route_kind kind_of(const http::request& r) {
  std::string_view path = r.path;
  for (const world_entry& entry : kWorldTable) {
    if (!path.starts_with(entry.prefix)) continue;
    std::string_view app_and_rest = path.substr(entry.prefix.size());
    if (!app_and_rest.starts_with("friends/")) return route_kind::cabinet;
    return app_and_rest.ends_with("/online") ? route_kind::online : route_kind::own;
  }
  return route_kind::own;
}

}  // namespace

bool may_block(const http::request& r) {
  return kind_of(r) != route_kind::own;
}

std::size_t answer_bound(const http::request& r) {
  return kind_of(r) == route_kind::cabinet ? kUpstreamBodyLimit + kAnswerHeadAllowance
                                           : kSmallAnswerBound;
}

http::handler make_dispatcher(const std::array<world*, kWorldTable.size()>& worlds) {
  return [worlds](http::response& w, http::request& r) {
    // The check runs on the decoded path, the one the worlds cut into segments, so an escaped
    // "/" or "." cannot smuggle an empty or dot segment past it.
    std::string clean = clean_path(r.path);
    if (clean != r.path) return http::redirect(w, r, location(clean, r.raw_query), 301);
    std::string_view path = r.path;
    for (std::size_t i = 0; i < kWorldTable.size(); ++i) {
      std::string_view prefix = kWorldTable[i].prefix;
      if (path.starts_with(prefix)) return worlds[i]->ServeHTTP(w, r);
      if (path == prefix.substr(0, prefix.size() - 1)) {
        return http::redirect(w, r, location(prefix, r.raw_query), 301);
      }
    }
    http::error(w, 404, "404 page not found");
  };
}

http::handler make_dispatcher(const world_set& worlds) {
  std::array<world*, kWorldTable.size()> served{};
  for (std::size_t i = 0; i < worlds.size(); ++i) served[i] = worlds[i].get();
  return make_dispatcher(served);
}

}  // namespace kv::gateway
