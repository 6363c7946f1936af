#include "gateway/phone_script_cache.h"

#include <gtest/gtest.h>

#include <string>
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

// Once no answer holds the kept body, the next rewrite reuses its memory.
TEST(PhoneScriptCache, ReusesTheBodyNoAnswerHolds) {
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 20, 'b');
  phone_script_cache cache;
  const std::string* kept = cache.rewritten(first, kAppended).get();
  http::shared_body next = cache.rewritten(second, kAppended);
  EXPECT_EQ(next.get(), kept);
  EXPECT_EQ(*next, second + std::string(kAppended));
}

}  // namespace
}  // namespace kv::gateway
