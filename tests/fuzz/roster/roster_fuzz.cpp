// libFuzzer target of the player-list parse. The first input byte picks whether the rest is the
// whole reply or follows a correct echo (so the fuzzer reaches the entries quickly); the checks
// below hold for every reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "friends/roster.h"
#include "oracle_text.h"

namespace {

const std::string kRequest(
    "SAMP\x7f\x00\x00\x01\x61\x1e"
    "c",
    11);

void check(bool holds) {
  if (!holds) std::abort();
}

bool is_name(const std::string& name) {
  if (name.size() < 3 || name.size() > 24) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string reply(input.substr(1));
  if (input[0] & 1) reply.insert(0, kRequest);

  kv::friends::player_list list = kv::friends::roster(reply, kRequest);
  check(kv::friends::roster(reply, kRequest) == list);  // a pure function of its bytes
  if (!list) return 0;

  check(reply.size() >= 13 && reply.size() <= 13 + 1000 * 29);
  check(reply.compare(0, 11, kRequest) == 0);
  unsigned count = static_cast<std::uint8_t>(reply[11]) |
                   (static_cast<unsigned>(static_cast<std::uint8_t>(reply[12])) << 8);
  check(count <= 1000);
  check(list->size() <= count);
  // Every name is a lower-cased nick found in the reply, in reply order.
  std::string lowered_reply = kv::fuzz::ascii_lowered(reply);
  std::size_t from = 13;
  for (const std::string& name : *list) {
    check(is_name(name));
    std::size_t at = lowered_reply.find(name, from);
    check(at != std::string::npos);
    from = at + name.size();
  }
  // A well-formed reply has no byte to spare and none missing.
  check(!kv::friends::roster(reply + '\0', kRequest));
  check(!kv::friends::roster(std::string_view(reply).substr(0, reply.size() - 1), kRequest));
  return 0;
}
