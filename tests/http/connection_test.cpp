// The HTTP/1.1 rules of one connection fed with bytes, without sockets: heads and their limit,
// bodies and their framing, HEAD, Connection handling, 100-continue and pipelining, driven the
// way the event loop drives request_stream, each case a list of the pieces the client sends.
#include "http/connection.h"
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace kv {
namespace {

// The answers collected.
class string_wire : public http::wire {
 public:
  // Head and body are appended in the order they are handed over, so `output` reads as the client
  // would see the bytes. A null body, as for HEAD, adds nothing. Returning true reports a
  // successful send, so no case here meets a failed write.
  bool send(std::string head, http::shared_body body) override {
    output += head;
    if (body) output += *body;
    return true;
  }
  std::string output;
};

// What the client got and how the stream stands after the last piece.
struct run_result {
  std::string output;
  std::string end;  // "waiting" for more bytes, "refused", or the last request's outcome
  int calls = 0;    // of the handler
};

// Turns the outcome into text so that it can share `run_result::end` with "waiting" and "refused",
// and so that a failed comparison prints a readable word. The "?" is reached just for a value
// outside the four enumerators.
std::string outcome_name(http::served outcome) {
  switch (outcome) {
    case http::served::keep_alive:
      return "keep_alive";
    case http::served::close:
      return "close";
    case http::served::client_close:
      return "client_close";
    case http::served::broken:
      return "broken";
  }
  return "?";
}

// Paths of the handler:
//   /body   takes the body with the limit 16 and answers "ok:" and it, or "too_large";
//   /close  answers with Connection: close set by the handler;
//   /throw  throws;
//   anything else answers the method and the path, leaving the body alone.
void rules_handler(http::response& w, http::request& r) {
  // The limit is exclusive: 15 bytes would be read, while the case with exactly 16 bytes expects
  // "too_large". The answer is 200 either way, so the cases tell the two apart by the body alone.
  if (r.path == "/body") {
    http::body_result body = r.read_body(16);
    return w.write(200, body.ok() ? "ok:" + body.bytes : std::string("too_large"));
  }
  // There is no return here: /close goes on to the last line and answers like any other path, with
  // the extra field set.
  if (r.path == "/close") w.header().set("Connection", "close");
  // Throws before anything is written, which is why the case for it expects empty output.
  if (r.path == "/throw") throw std::runtime_error("handler failed");
  w.write(200, r.method + " " + r.path);
}

// Feeds `pieces` one at a time as the loop does: a head, then its body, then the handler, and
// on to the next request while the connection stays open. The stream's body limit is 32 bytes.
run_result run(const std::vector<std::string>& pieces, std::size_t head_limit = 256) {
  // The stream's 32 is deliberately above the handler's 16: a 16-byte body is whole to the stream
  // but too large to the handler, while a declared 40 is over both.
  http::request_stream stream(head_limit, 32);
  string_wire io;
  run_result result;
  std::size_t next = 0;
  // Remembers across turns that the current head has been parsed, so that a body still incomplete
  // leads back to parse_body and not to a second parse_head.
  bool in_body = false;
  // Stands in for a read from the socket: appends one piece to the stream's input, or returns
  // false when the client has nothing more to send, which ends the loop.
  auto more = [&] {
    if (next == pieces.size()) return false;
    stream.input() += pieces[next++];
    return true;
  };
  for (;;) {
    if (!in_body) {
      // Parsing is tried before a new piece is taken. After a served request this finds whatever
      // is left in the input, which is how three pipelined requests in one piece get three
      // answers.
      http::head_state head = stream.parse_head();
      if (head == http::head_state::incomplete) {
        if (!more()) break;
        continue;
      }
      // Neither incomplete nor ready: the head is refused and the loop ends without calling the
      // handler. An oversized head gets 431, and whatever else is wrong with it gets 400.
      if (head != http::head_state::ready) {
        bool large = head == http::head_state::too_large;
        io.output += large ? http::refusal(431, "431 Request Header Fields Too Large")
                           : http::refusal(400, "400 Bad Request");
        result.end = "refused";
        break;
      }
      in_body = true;
      // Asked once per request, on the way from head to body, so waiting for more body pieces does
      // not repeat the interim answer. It must come before parse_body and serve to stand ahead of
      // the final answer in the output.
      if (stream.expects_continue()) io.output += http::kContinue;
    }
    http::body_state body = stream.parse_body();
    // `in_body` stays true here, so the next turn resumes the same body with the added bytes.
    if (body == http::body_state::incomplete) {
      if (!more()) break;
      continue;
    }
    // Just incomplete and malformed stop short of the handler. A body over the stream's limit
    // passes through, so a Content-Length of 99999999999 is served at once, without its bytes, and
    // the handler's read_body reports it as too large.
    if (body == http::body_state::malformed) {
      io.output += http::refusal(400, "400 Bad Request");
      result.end = "refused";
      break;
    }
    in_body = false;
    // Counted before serve is called, so a handler that throws still counts as one call.
    ++result.calls;
    http::served outcome = http::served::broken;
    try {
      outcome = stream.serve(io, [&](http::response& w, http::request& r) { rules_handler(w, r); });
    } catch (const std::exception&) {
      // Set here because serve returned no outcome; `outcome` still holds its initial value and is
      // not looked at.
      result.end = "handler failed";
      break;
    }
    result.end = outcome_name(outcome);
    // After any outcome but keep_alive the remaining input is left unparsed. In the case of a body
    // the handler leaves, the GET sent behind it therefore gets no answer.
    if (outcome != http::served::keep_alive) break;
  }
  // An empty `end` means the pieces ran out before a first request was served; "keep_alive" means
  // they ran out after one. Both leave an open connection expecting bytes. A refusal, a throw or a
  // closing outcome keeps its own word.
  if (result.end.empty() || result.end == "keep_alive") result.end = "waiting";
  result.output = io.output;
  return result;
}

// Builds the exact bytes expected, since the outputs are compared whole: Content-Length comes
// first, then Connection if one is given. For the body "GET /x" the length line says 6.
std::string answer(std::string_view status_line, std::string_view body,
                   std::string_view connection = "") {
  std::string out =
      std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
  return out + "\r\n" + std::string(body);
}

std::string ok(std::string_view body, std::string_view connection = "") {
  return answer("HTTP/1.1 200 OK", body, connection);
}

// The loop in `run` writes its refusals through the same function, so comparing with this tells
// which refusal was chosen.
const std::string kBadRequest = http::refusal(400, "400 Bad Request");
const std::string kContinue(http::kContinue);

// `extra` must consist of whole field lines, each with its own line end, because the blank line
// that closes the head follows it directly. For /body with ten digits the head is 52 bytes, so a
// cut at 60 leaves 8 of the 10 body bytes.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Adds no framing of its own: `chunks` carries its size lines and its last chunk, which lets a
// case leave them out or spell them wrongly.
std::string chunked(std::string_view path, std::string_view chunks) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

TEST(Connection, FollowsTheRulesOfHttp11) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // `end` uses the same words as `run_result::end`, and `output` is everything sent over the
  // connection, interim answers and refusals included.
  struct rule_case {
    std::string name;
    std::vector<std::string> pieces;
    std::string output, end;
    int calls;
  };
  // The sizes are chosen around run's limits of 256 for a head, 32 for the stream's body and 16
  // for the handler's. Two chunks of 8 make 16 and reach just the handler's limit; the chunk size
  // 21 is hexadecimal, 33 bytes, and passes the stream's. The HEAD case expects length 7 because
  // the handler writes "HEAD /x". A chunk size line of over 256 bytes is refused with 400, not
  // 431.
  const std::vector<rule_case> cases = {
      {"a GET", {get}, ok("GET /x"), "waiting", 1},
      {"a head in pieces",
       {"GET /x HT", "TP/1.1\r\nHo", "st: h\r\n", "\r\n"},
       ok("GET /x"),
       "waiting",
       1},
      {"not a request", {"NOT A REQUEST\r\n\r\n"}, kBadRequest, "refused", 0},
      {"a bad field", {"GET /x HTTP/1.1\r\nHost h\r\n\r\n"}, kBadRequest, "refused", 0},
      {"a head over the limit",
       {"GET /x HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n"},
       http::refusal(431, "431 Request Header Fields Too Large"),
       "refused",
       0},
      {"HEAD: the length of the GET, no body",
       {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n",
       "waiting",
       1},
      {"the client closes",
       {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
       ok("GET /x", "close"),
       "client_close",
       1},
      {"HTTP/1.0",
       {"GET /x HTTP/1.0\r\nHost: h\r\n\r\n"},
       ok("GET /x", "close"),
       "client_close",
       1},
      {"HTTP/1.0 kept alive",
       {"GET /x HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", get},
       ok("GET /x", "keep-alive") + ok("GET /x"),
       "waiting",
       2},
      {"the handler closes",
       {"GET /close HTTP/1.1\r\nHost: h\r\n\r\n"},
       ok("GET /close", "close"),
       "close",
       1},
      {"pipelined",
       {get + post("/body", "abc") + get},
       ok("GET /x") + ok("ok:abc") + ok("GET /x"),
       "waiting",
       3},
      {"a body in pieces",
       {post("/body", "0123456789").substr(0, 50), post("/body", "0123456789").substr(50)},
       ok("ok:0123456789"),
       "waiting",
       1},
      {"a body not yet whole: no handler",
       {post("/body", "0123456789").substr(0, 60)},
       "",
       "waiting",
       0},
      {"a body the handler leaves", {post("/x", "abc") + get}, ok("POST /x", "close"), "close", 1},
      {"a body over the handler's limit",
       {post("/body", std::string(16, 'a'))},
       ok("too_large", "close"),
       "close",
       1},
      {"a length over the stream's limit: served at once",
       {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n"},
       ok("too_large", "close"),
       "close",
       1},
      {"100-continue",
       {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
        "hello"},
       kContinue + ok("ok:hello"),
       "waiting",
       1},
      {"100-continue for a body over the limit: none",
       {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\nExpect: 100-continue\r\n\r\n"},
       ok("too_large", "close"),
       "close",
       1},
      {"100-continue in HTTP/1.0: none",
       {"POST /body HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
        "Expect: 100-continue\r\n\r\nhi"},
       ok("ok:hi", "keep-alive"),
       "waiting",
       1},
      {"chunked",
       {chunked("/body", "3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n")},
       ok("ok:abcde"),
       "waiting",
       1},
      {"chunked, the handler's limit reached",
       {chunked("/body", "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n")},
       ok("too_large", "close"),
       "close",
       1},
      {"chunked, a chunk over the stream's limit: served at once",
       {chunked("/body", "21\r\n")},
       ok("too_large", "close"),
       "close",
       1},
      {"chunked, an impossible chunk size: 400 at once",
       {chunked("/body", "ffffffffffffffff\r\nx")},
       kBadRequest,
       "refused",
       0},
      {"chunked, a bad chunk size", {chunked("/body", "zz\r\n")}, kBadRequest, "refused", 0},
      {"chunked, a size line longer than a head may be",
       {chunked("/body", "5;"), std::string(300, 'x')},
       kBadRequest,
       "refused",
       0},
      {"a Transfer-Encoding without chunked",
       {"POST /body HTTP/1.1\r\nHost: h\r\n"
        "Transfer-Encoding: gzip\r\n\r\n"},
       kBadRequest,
       "refused",
       0},
      {"a length beside chunked",
       {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n"},
       kBadRequest,
       "refused",
       0},
      {"two lengths that differ",
       {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
       kBadRequest,
       "refused",
       0},
      {"a handler that throws",
       {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"},
       "",
       "handler failed",
       1},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Every case gets a fresh stream, so nothing left over from one can reach the next.
    run_result result = run(entry.pieces);
    EXPECT_EQ(result.output, entry.output);
    EXPECT_EQ(result.end, entry.end);
    EXPECT_EQ(result.calls, entry.calls);
  }
}

// A chunked body cut at every byte reaches the handler whole, and so does one cut after every
// byte.
// (An empty body cut after its last chunk's line once broke an assertion of the parser's.)
TEST(Connection, AChunkedBodyIsWholeHoweverItIsSplit) {
  // `chunks` leaves out the last chunk, which the test adds together with the trailer; `read` is
  // the answer's body.
  struct body_case {
    std::string chunks;
    std::string read;
  };
  const std::vector<body_case> bodies = {{"3\r\nabc\r\n2;ext=1\r\nde\r\n", "ok:abcde"},
                                         {"", "ok:"}};
  for (const body_case& body : bodies) {
    // With and without a field after the last chunk. The expected answer is the same, so a trailer
    // must not leak into the body.
    for (std::string_view trailer : {"", "X-Trailer: 1\r\n"}) {
      SCOPED_TRACE(body.read + " " + std::string(trailer));
      const std::string bytes =
          chunked("/body", body.chunks + "0\r\n" + std::string(trailer) + "\r\n");
      // Cuts run from 1 to one below the size, so neither piece is empty. As `bytes` is the whole
      // request, they also fall inside the head, the size lines and the trailer.
      for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(run({bytes.substr(0, cut), bytes.substr(cut)}).output, ok(body.read));
        // Three pieces, the middle one a single byte. The guard skips the last cut, where nothing
        // would be left for the third piece.
        if (cut + 1 < bytes.size()) {
          EXPECT_EQ(run({bytes.substr(0, cut), bytes.substr(cut, 1), bytes.substr(cut + 1)}).output,
                    ok(body.read));
        }
      }
      std::vector<std::string> single_bytes;
      for (char c : bytes) single_bytes.emplace_back(1, c);
      EXPECT_EQ(run(single_bytes).output, ok(body.read));
    }
  }
}

// A request head of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  // The fixed parts take 36 and 4 bytes, so a size of 100 gets 60 bytes of filler. `size` must be
  // at least 40: below that the unsigned subtraction would wrap.
  std::string start = "GET /x HTTP/1.1\r\nHost: h\r\nX-Filler: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// Feeds `head` in pieces cut at `cuts` and reports what the stream made of it.
http::head_state feed(std::size_t limit, const std::string& head, std::vector<std::size_t> cuts) {
  http::request_stream stream(limit, http::kBodyLimit);
  std::size_t from = 0;
  // The end of the head is the final cut, so the rest is fed even when `cuts` is empty. The vector
  // was taken by value, so the caller's list is untouched.
  cuts.push_back(head.size());
  http::head_state state = http::head_state::incomplete;
  // The cuts must ascend and lie within the head, as each piece runs from the previous cut to this
  // one.
  for (std::size_t cut : cuts) {
    stream.input() += head.substr(from, cut - from);
    from = cut;
    state = stream.parse_head();
    // Stops at the first verdict, so an oversized head may be reported before its last piece has
    // been fed.
    if (state != http::head_state::incomplete) return state;
  }
  return state;
}

TEST(Connection, TheHeadLimitIsExactHoweverTheHeadIsSplit) {
  const std::size_t limit = http::kHeaderLimit;
  const std::string line = "GET /x HTTP/1.1\r\n";
  // The cuts are positions from the start of the head. The same ones serve all three sizes tested,
  // so a name such as "last byte alone" describes the head of exactly `limit` bytes.
  struct split_case {
    std::string name;
    std::vector<std::size_t> cuts;
  };
  const std::vector<split_case> splits = {
      {"one read", {}},
      {"request line first", {line.size()}},
      {"request line and a little more", {line.size() + 3}},
      {"in the request line", {5}},
      {"last byte alone", {limit - 1}},
      {"last four bytes alone", {limit - 4}},
      {"many reads", {4096, 8192, 65536, 500000, limit - 2}},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.name);
    // Exactly the limit is accepted and one byte more is refused. The head 600 bytes over checks
    // that a larger excess gives the same verdict.
    EXPECT_EQ(feed(limit, head_of_size(limit), split.cuts), http::head_state::ready);
    EXPECT_EQ(feed(limit, head_of_size(limit + 1), split.cuts), http::head_state::too_large);
    EXPECT_EQ(feed(limit, head_of_size(limit + 600), split.cuts), http::head_state::too_large);
  }
  // Every cut of a small head, at the limit and one past it.
  for (std::size_t cut = 1; cut < 100; ++cut) {
    SCOPED_TRACE(cut);
    // The cuts from 1 to 99 pass through the request line, the fields, the filler and the closing
    // line ends of the 100-byte head.
    EXPECT_EQ(feed(100, head_of_size(100), {cut}), http::head_state::ready);
    EXPECT_EQ(feed(100, head_of_size(101), {std::min<std::size_t>(cut, 100)}),
              http::head_state::too_large);
  }
}

// What the connection holds of a request counts its input, its head and its body so far, and
// next to nothing once the request is served.
TEST(Connection, CountsTheBytesItHolds) {
  http::request_stream stream(http::kHeaderLimit, http::kBodyLimit);
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  stream.input() = head + "01234";
  // The checks are lower bounds because the count may include room the strings have reserved
  // beyond their bytes. Repeating them after each parse shows that bytes moving from the input to
  // the head or the body stay counted.
  EXPECT_GE(stream.held(), head.size() + 5);
  ASSERT_EQ(stream.parse_head(), http::head_state::ready);
  EXPECT_GE(stream.held(), head.size() + 5);
  ASSERT_EQ(stream.parse_body(), http::body_state::incomplete);
  EXPECT_GE(stream.held(), head.size() + 5);
  // Five bytes complete the declared ten and "GET" already belongs to the next request, hence 13
  // beyond the head: the whole body and those three.
  stream.input() += "56789GET";
  ASSERT_EQ(stream.parse_body(), http::body_state::complete);
  EXPECT_GE(stream.held(), head.size() + 13);
  // Allows for reserved room and bookkeeping, but not without bound: the head is 49 bytes, so 62
  // are held and the count must stay under 248.
  EXPECT_LT(stream.held(), 4 * (head.size() + 13));
  string_wire io;
  // The handler reads the body, since one left unread would close the connection instead of
  // leaving it ready for the "GET" that follows.
  stream.serve(io,
               [](http::response& w, http::request& r) { w.write(200, r.read_body(100).bytes); });
  EXPECT_GE(stream.held(), 3u);
  EXPECT_LE(stream.held(), 16u);  // "GET" in the string's own room
}

// The wire is handed the handler's shared body itself, for every request it answers, and for a
// HEAD request or a status without a body none at all; a string the handler moves in keeps its
// bytes where they are.
TEST(Connection, HandsTheWireTheSharedBodyItselfNeverACopy) {
  // Keeps the pointers instead of appending the bytes, so that the test can compare identity and
  // not just content.
  class body_wire : public http::wire {
   public:
    bool send(std::string head, http::shared_body body) override {
      heads.push_back(std::move(head));
      bodies.push_back(std::move(body));
      return true;
    }
    std::vector<std::string> heads;
    std::vector<http::shared_body> bodies;
  };
  // 4096 bytes are far more than a string keeps inside itself, so they live on the heap and moving
  // the string can leave them at the same address.
  const http::shared_body page = std::make_shared<const std::string>(4096, 'p');
  const char* moved_from = nullptr;
  auto handler = [&](http::response& w, http::request& r) {
    if (r.path == "/moved") {
      std::string own(4096, 'm');
      // The address has to be noted before the move, as `own` no longer holds the bytes
      // afterwards.
      moved_from = own.data();
      return w.write(200, std::move(own));
    }
    w.write(r.path == "/none" ? 304 : 200, page);
  };
  http::request_stream stream(http::kHeaderLimit, http::kBodyLimit);
  // All five requests are in the input before the first is parsed; the loop below then serves them
  // one by one, and the indexes of `io.bodies` follow this order.
  for (std::string_view line :
       {"GET /page", "GET /page", "HEAD /page", "GET /none", "GET /moved"}) {
    stream.input() += std::string(line) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  body_wire io;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(stream.parse_head(), http::head_state::ready);
    ASSERT_EQ(stream.parse_body(), http::body_state::complete);
    ASSERT_EQ(stream.serve(io, handler), http::served::keep_alive);
  }
  ASSERT_EQ(io.bodies.size(), 5u);
  // Compares the pointers, so an equal copy of the text would fail.
  EXPECT_EQ(io.bodies[0], page);
  EXPECT_EQ(io.bodies[1], page);
  EXPECT_EQ(io.bodies[2], nullptr);  // HEAD: the length only
  EXPECT_NE(io.heads[2].find("Content-Length: 4096\r\n"), std::string::npos);
  EXPECT_EQ(io.bodies[3], nullptr);  // 304
  ASSERT_NE(io.bodies[4], nullptr);
  EXPECT_EQ(io.bodies[4]->data(), moved_from);
  EXPECT_EQ(io.bodies[4]->size(), 4096u);
  // Once the wire's references are gone, `page` must be the sole owner: neither the stream nor a
  // response still holds the body.
  io.bodies.clear();
  EXPECT_EQ(page.use_count(), 1);
}

TEST(Connection, AnAbsoluteTargetsAuthorityIsTheHost) {
  struct host_case {
    std::string target, headers, host, path;
  };
  // With an absolute target the host is its authority, without the "user@" part but with the port,
  // whatever the case of the scheme. An empty authority gives an empty Host, and a target without
  // a path gives "/". A target starting with a slash leaves the Host field as it was sent.
  const std::vector<host_case> cases = {
      {"http://other.example/1/home/T/", "Host: 127.0.0.1:39765\r\n", "other.example",
       "/1/home/T/"},
      {"http://127.0.0.1:39765/1/", "Host: other.example\r\n", "127.0.0.1:39765", "/1/"},
      {"HTTPS://user@other.example:8/x?q=1", "Host: 127.0.0.1:39765\r\n", "other.example:8", "/x"},
      {"http://other.example", "", "other.example", "/"},
      {"http:///1/", "Host: 127.0.0.1:39765\r\n", "", "/1/"},
      {"/1/home/", "Host: 127.0.0.1:39765\r\n", "127.0.0.1:39765", "/1/home/"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.target);
    http::request_stream stream(http::kHeaderLimit, http::kBodyLimit);
    // A second Host field is added to every request, so the absolute forms must end with one Host
    // even where two were sent. X-After marks the end of the fields.
    stream.input() = "GET " + entry.target + " HTTP/1.1\r\n" + entry.headers +
                     "Host: second.example\r\nX-After: 1\r\n\r\n";
    ASSERT_EQ(stream.parse_head(), http::head_state::ready);
    ASSERT_EQ(stream.parse_body(), http::body_state::complete);
    string_wire io;
    std::vector<std::pair<std::string, std::string>> seen;
    std::string path;
    stream.serve(io, [&](http::response& w, http::request& r) {
      // The fields and the path are copied out so that they can be checked after serve has
      // returned.
      seen = r.headers.fields();
      path = r.path;
      w.write(200, "ok");
    });
    EXPECT_EQ(path, entry.path);
    std::vector<std::pair<std::string, std::string>> hosts;
    for (const auto& field : seen) {
      // Field names are compared without regard to case, so a Host in any spelling is counted.
      if (base::iequals(field.first, "Host")) hosts.push_back(field);
    }
    if (entry.target.starts_with("/")) {
      EXPECT_EQ(hosts.size(), 2u);  // origin form: the fields as sent
    } else {
      // Must stop the test when it fails, because the next line reads the first element.
      ASSERT_EQ(hosts.size(), 1u);
      EXPECT_EQ(hosts[0].second, entry.host);
    }
    // Replacing the Host must neither drop the field behind it nor put the new one after it.
    EXPECT_EQ(seen.back().first, "X-After");
  }
}

}  // namespace
}  // namespace kv
