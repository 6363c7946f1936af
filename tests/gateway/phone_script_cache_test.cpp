#include "gateway/phone_script_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gateway/phone_rewrite.h"

namespace kv::gateway {
namespace {

constexpr std::string_view kAppended = "/*compact*/";

// Each answer is the rewrite of the script just fetched, whatever the cache kept before: a
// repeat, a change, and a return to an earlier script.
TEST(PhoneScriptCache, EachAnswerIsTheRewriteOfTheScriptGiven) {
  std::string first(phone_replacements()[0].search);
  first += " one";
  std::string second(phone_replacements()[1].search);
  second += " two";
  phone_script_cache cache;
  for (const std::string& script : std::vector<std::string>{first, first, second, first, "", ""}) {
    EXPECT_EQ(*cache.rewritten(script, kAppended), rewrite_phone_script(script, kAppended))
        << "script: " << script;
  }
}

// A script scanned while it arrived is rewritten from that scan, as it is from its own; one the
// cache knows (the same as kept) is answered with the kept rewrite, whatever the scan saw.
TEST(PhoneScriptCache, AScanMadeWhileTheScriptArrivedGivesTheSameRewrite) {
  std::string large;
  while (large.size() < (1u << 20)) {
    for (const replacement& entry : phone_replacements()) {
      large += entry.search;
      large += ";\n";
    }
  }
  const std::string small = std::string(phone_replacements()[2].search) + " small";
  phone_script_cache cache;
  for (const std::string& script :
       std::vector<std::string>{large, large, "/*1*/" + large, small, "/*2*/" + large, "", large}) {
    const bool same = script == cache.kept_script();
    replacement_scan scan(phone_replacements());
    for (std::size_t arrived = 4096; arrived < script.size(); arrived += 4096) {
      scan.advance(std::string_view(script).substr(0, arrived));
    }
    EXPECT_EQ(*cache.rewritten(script, kAppended, same, &scan),
              rewrite_phone_script(script, kAppended))
        << script.size() << (same ? " the same as kept" : " new");
  }
}

TEST(PhoneScriptCache, LendsTheMemoryOfAnEarlierFetch) {
  phone_script_cache cache;
  EXPECT_TRUE(cache.take_buffer().empty());
  const std::string large(1 << 20, 'x');
  cache.rewritten(large, kAppended);
  cache.rewritten(large, kAppended);  // the same script again: its buffer is the one left over
  std::string buffer = cache.take_buffer();
  EXPECT_TRUE(buffer.empty());
  EXPECT_GE(buffer.capacity(), large.size());
}

// The script kept is the one to compare the next fetch with; a fetch known to be that script is
// answered with the kept rewrite, and one not known to be (same_as_kept false) is still compared,
// also before the first rewrite, when nothing is kept.
TEST(PhoneScriptCache, KeptScriptIsTheOneLastRewritten) {
  const std::string first = std::string(phone_replacements()[0].search) + " one";
  const std::string second = std::string(phone_replacements()[12].search) + " two";
  phone_script_cache cache;
  EXPECT_EQ(cache.kept_script(), "");
  EXPECT_EQ(*cache.rewritten(first, kAppended, true), rewrite_phone_script(first, kAppended));
  EXPECT_EQ(cache.kept_script(), first);
  http::shared_body kept = cache.rewritten(first, kAppended);
  EXPECT_EQ(cache.rewritten(std::string(cache.kept_script()), kAppended, true).get(), kept.get());
  EXPECT_EQ(*cache.rewritten(second, kAppended, false), rewrite_phone_script(second, kAppended));
  EXPECT_EQ(cache.kept_script(), second);
}

// An answer still being sent holds its body while the next fetch brings another script: that
// body stays as it was, and the repeat of a script hands out the very body kept for it.
TEST(PhoneScriptCache, ABodyHandedOutNeverChanges) {
  const std::string first = std::string(phone_replacements()[0].search) + " one";
  const std::string second = std::string(phone_replacements()[12].search) + " two";
  phone_script_cache cache;
  http::shared_body sending = cache.rewritten(first, kAppended);
  const std::string expected = rewrite_phone_script(first, kAppended);
  EXPECT_EQ(cache.rewritten(first, kAppended).get(), sending.get());
  http::shared_body next = cache.rewritten(second, kAppended);
  EXPECT_EQ(*sending, expected);
  EXPECT_EQ(*next, rewrite_phone_script(second, kAppended));
  EXPECT_NE(next.get(), sending.get());
}

// The memory of a body that no answer holds any more is reused by a later rewrite, whichever
// thread let go of the body last; one still held is left as it is.
TEST(PhoneScriptCache, ReusesTheMemoryOfABodyNoAnswerHolds) {
  const std::vector<std::string> scripts = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b'),
                                            std::string(1 << 20, 'c')};
  phone_script_cache cache;
  http::shared_body held = cache.rewritten(scripts[0], kAppended);
  const char* first_memory = held->data();
  // An answer still holds the first body: the second is made elsewhere, the first left as it was.
  http::shared_body second = cache.rewritten(scripts[1], kAppended);
  EXPECT_NE(second->data(), first_memory);
  EXPECT_EQ(*held, scripts[0] + std::string(kAppended));
  // The answer lets go of it on its own thread; the next rewrite takes its memory.
  std::thread([body = std::move(held)] { EXPECT_EQ(body->front(), 'a'); }).join();
  http::shared_body third = cache.rewritten(scripts[2], kAppended);
  EXPECT_EQ(third->data(), first_memory);
  EXPECT_EQ(*second, scripts[1] + std::string(kAppended));
  EXPECT_EQ(*third, scripts[2] + std::string(kAppended));
}

}  // namespace
}  // namespace kv::gateway
