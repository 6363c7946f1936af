#include "window/launch_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::window {
namespace {

using entries = std::vector<std::string>;

TEST(ServiceEnvironment, InheritedEntriesInOrderThenTheChannelVariableLast) {
  struct case_row {
    const char* name;
    entries inherited;
    entries expected;
  };
  const std::string channel = "KV_WINDOW_CHANNEL=/c/session-1/window";
  const case_row rows[] = {
      {"empty", {}, {channel}},
      {"order kept", {"Z=1", "A=2", "M=3"}, {"Z=1", "A=2", "M=3", channel}},
      {"same name dropped",
       {"A=1", "KV_WINDOW_CHANNEL=/elsewhere", "B=2"},
       {"A=1", "B=2", channel}},
      {"any letter case dropped",
       {"kv_window_channel=x", "A=1", "Kv_Window_Channel=y", "KV_WINDOW_CHANNEL="},
       {"A=1", channel}},
      {"repeated names elsewhere kept", {"A=1", "A=2"}, {"A=1", "A=2", channel}},
      {"longer or shorter names kept",
       {"KV_WINDOW_CHANNEL_X=1", "KV_WINDOW_CHANNE=2", "XKV_WINDOW_CHANNEL=3"},
       {"KV_WINDOW_CHANNEL_X=1", "KV_WINDOW_CHANNE=2", "XKV_WINDOW_CHANNEL=3", channel}},
      {"a value naming the variable is no name",
       {"A=KV_WINDOW_CHANNEL=1"},
       {"A=KV_WINDOW_CHANNEL=1", channel}},
      {"entries without a value and drive entries",
       {"KV_WINDOW_CHANNEL", "=C:=C:\\dir", "=KV_WINDOW_CHANNEL"},
       {"=C:=C:\\dir", "=KV_WINDOW_CHANNEL", channel}},
  };
  for (const case_row& row : rows) {
    EXPECT_EQ(with_variable_last(row.inherited, kChannelVariable, "/c/session-1/window"),
              row.expected)
        << row.name;
  }
}

}  // namespace
}  // namespace kv::window
