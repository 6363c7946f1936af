// The connection rules fed with bytes, without sockets: the head limit is exact however a head
// is split into reads, and an absolute-form target's authority replaces the Host field.
#include "http/connection.h"
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.h"

namespace kv {
namespace {

// Input from a list of pieces; output collected.
class string_wire : public http::wire {
 public:
  explicit string_wire(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  bool receive(std::string& input) override {
    if (next_ == pieces_.size()) return false;
    input += pieces_[next_++];
    return true;
  }
  bool send(std::string_view bytes) override {
    output += bytes;
    return true;
  }
  std::string output;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// A request head of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  std::string start = "GET /x HTTP/1.1\r\nHost: h\r\nX-Filler: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// Feeds `head` in pieces cut at `cuts` and reports what the stream made of it.
http::head_state feed(std::size_t limit, const std::string& head, std::vector<std::size_t> cuts) {
  http::request_stream stream(limit);
  std::size_t from = 0;
  cuts.push_back(head.size());
  http::head_state state = http::head_state::incomplete;
  for (std::size_t cut : cuts) {
    stream.input() += head.substr(from, cut - from);
    from = cut;
    state = stream.parse_head();
    if (state != http::head_state::incomplete) return state;
  }
  return state;
}

TEST(Connection, TheHeadLimitIsExactHoweverTheHeadIsSplit) {
  const std::size_t limit = http::kHeaderLimit;
  const std::string line = "GET /x HTTP/1.1\r\n";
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
    EXPECT_EQ(feed(limit, head_of_size(limit), split.cuts), http::head_state::ready);
    EXPECT_EQ(feed(limit, head_of_size(limit + 1), split.cuts), http::head_state::too_large);
    EXPECT_EQ(feed(limit, head_of_size(limit + 600), split.cuts), http::head_state::too_large);
  }
  // Every cut of a small head, at the limit and one past it.
  for (std::size_t cut = 1; cut < 100; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(feed(100, head_of_size(100), {cut}), http::head_state::ready);
    EXPECT_EQ(feed(100, head_of_size(101), {std::min<std::size_t>(cut, 100)}),
              http::head_state::too_large);
  }
}

TEST(Connection, AnAbsoluteTargetsAuthorityIsTheHost) {
  struct host_case {
    std::string target, headers, host, path;
  };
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
    http::request_stream stream(http::kHeaderLimit);
    stream.input() = "GET " + entry.target + " HTTP/1.1\r\n" + entry.headers +
                     "Host: second.example\r\nX-After: 1\r\n\r\n";
    ASSERT_EQ(stream.parse_head(), http::head_state::ready);
    string_wire io({});
    std::vector<std::pair<std::string, std::string>> seen;
    std::string path;
    stream.serve(io, [&](http::response& w, http::request& r) {
      seen = r.headers.fields();
      path = r.path;
      w.write(200, "ok");
    });
    EXPECT_EQ(path, entry.path);
    std::vector<std::pair<std::string, std::string>> hosts;
    for (const auto& field : seen) {
      if (base::iequals(field.first, "Host")) hosts.push_back(field);
    }
    if (entry.target.starts_with("/")) {
      EXPECT_EQ(hosts.size(), 2u);  // origin form: the fields as sent
    } else {
      ASSERT_EQ(hosts.size(), 1u);
      EXPECT_EQ(hosts[0].second, entry.host);
    }
    EXPECT_EQ(seen.back().first, "X-After");
  }
}

}  // namespace
}  // namespace kv
