#include "gateway/complaints.h"

#include <re2/re2.h>

#include "base/replace.h"
#include "gateway/mime_sniff.h"

namespace kv::gateway {
namespace {

constexpr std::string_view kComplaintPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors http://127.0.0.1:*";
constexpr std::string_view kEvidencePolicy = "default-src 'none'; sandbox";
constexpr std::string_view kComplaintPageStyle =
    "<style>body{background:#121923;color:white;font:16px system-ui;padding:20px}"
    "a{color:#ffb75a}textarea,button{padding:9px;max-width:95%}</style>";
constexpr std::string_view kEvidencePrefix = "complaints/evidence/";

const RE2& query_rule() {
  static const RE2 pattern("^before=[0-9]+$");
  return pattern;
}

// Latin-1, so that every byte is one character: a link whose address holds bytes that are not
// UTF-8 (a page in Windows-1251, say) is rewritten like any other.
const RE2& cabinet_link_pattern() {
  static const RE2 pattern("href=\"/cabinet/[^\"]*\"", [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return pattern;
}

// The rest path, with the request's query only when it is exactly "before=<digits>".
std::string complaint_upstream_path(const route& route) {
  std::string path = route.rest;
  if (RE2::PartialMatch(route.r.raw_query, query_rule())) path += "?" + route.r.raw_query;
  return path;
}

// A rewrite text that RE2 takes literally: its only special character is the backslash.
std::string literal_rewrite(std::string_view text) {
  return base::replace_all(text, "\\", "\\\\");
}

void write_complaint_page(route& route, const upstream_result& upstream) {
  route.w.header().set("Content-Type", "text/html; charset=utf-8");
  route.w.header().set("Content-Security-Policy", kComplaintPagePolicy);
  route.w.write(upstream.status, complaint_page(upstream.body, route.world.root, route.capability));
}

}  // namespace

// Complaint links move under the capability path first, so the cabinet link pattern no longer
// sees them; every other link into the cabinet site then leads to the app root.
std::string complaint_page(std::string_view body, std::string_view root,
                           std::string_view capability) {
  std::string rewritten = base::replace_all(body, std::string(root) + "complaints",
                                            std::string(capability) + "complaints");
  RE2::GlobalReplace(&rewritten, cabinet_link_pattern(),
                     literal_rewrite("href=\"" + std::string(capability) + "\""));
  std::string page(kComplaintPageStyle);
  page += "<a href=\"" + std::string(capability) + "\">← Госуслуги</a>";
  page += rewritten;
  return page;
}

void complaint_post(route& route) {
  std::string upstream_path = complaint_upstream_path(route);
  upstream_result upstream = route.world.request(upstream_path, &route.r);
  if (upstream.status == 302 || upstream.status == 303) {
    http::redirect(route.w, route.r, route.capability + upstream_path, 303);
    return;
  }
  write_complaint_page(route, upstream);
}

void complaint_get(route& route) {
  std::string upstream_path = complaint_upstream_path(route);
  upstream_result upstream = route.world.request(upstream_path, nullptr);
  if (upstream_path.starts_with(kEvidencePrefix) && upstream.status == 200) {
    route.w.header().set("Content-Type", sniff_content_type(upstream.body));
    route.w.header().set("Content-Security-Policy", kEvidencePolicy);
    route.w.write(200, std::move(upstream.body));
    return;
  }
  write_complaint_page(route, upstream);
}

}  // namespace kv::gateway
