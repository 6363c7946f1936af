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
    EXPECT_EQ(cache.rewritten(script, kAppended), rewrite_phone_script(script, kAppended))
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

}  // namespace
}  // namespace kv::gateway
