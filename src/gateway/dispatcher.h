// The page server's only handler: sends a path that is not in clean form to its clean form,
// hands a path under a world's prefix ("/1/", "/2/") to that world and answers everything else
// 404.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/upstream.h"
#include "gateway/world.h"
#include "http/http.h"

namespace kv::gateway {

// The clean form of a decoded URL path: rooted, without empty or "." segments, each ".." taking
// away the segment before it (never climbing above the root), and ending in "/" when the path
// does (the root "/" included).
std::string clean_path(std::string_view path);

// Whether serving `r` through the dispatcher may block: the worlds' cabinet routes wait for the
// world's `mu` and the cabinet site, and the friends app's online answer may wait for the game
// servers. The friends page and script, redirects, refusals and 404 answers never wait.
bool may_block(const http::request& r);

// What the page is given, besides an answer's body, for its head and status line.
inline constexpr std::size_t kAnswerHeadAllowance = std::size_t{64} << 10;
// The most the friends page, its script, the online answer, redirects, refusals and 404 answers
// hold.
inline constexpr std::size_t kSmallAnswerBound = std::size_t{256} << 10;

// The most bytes the dispatcher's answer to `r` may hold, head included: a cabinet route's answer
// body is at most kUpstreamBodyLimit bytes; every other answer is small.
std::size_t answer_bound(const http::request& r);

// Builds the dispatcher over one world for each entry of the world table, in its order; the
// worlds must outlive it.
http::handler make_dispatcher(const std::array<world*, kWorldTable.size()>& worlds);
http::handler make_dispatcher(const world_set& worlds);

}  // namespace kv::gateway
