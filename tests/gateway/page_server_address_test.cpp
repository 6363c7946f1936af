#include "gateway/page_server_address.h"

#include <gtest/gtest.h>

#include "gateway/world.h"

namespace kv::gateway {
namespace {

TEST(PageServerAddress, PortHostAndOriginAgree) {
  EXPECT_EQ(kPageServerPort, 39765);
  EXPECT_EQ(kPageServerHost, "127.0.0.1:39765");
  EXPECT_EQ(kPageServerOrigin, "http://127.0.0.1:39765");
}

TEST(WorldTable, HoldsBothWorldsInOrder) {
  ASSERT_EQ(kWorldTable.size(), 2u);
  EXPECT_EQ(kWorldTable[0].prefix, "/1/");
  EXPECT_EQ(kWorldTable[0].root, "/cabinet/");
  EXPECT_EQ(kWorldTable[0].name, "Тальмар");
  EXPECT_EQ(kWorldTable[1].prefix, "/2/");
  EXPECT_EQ(kWorldTable[1].root, "/cabinet/irvena/");
  EXPECT_EQ(kWorldTable[1].name, "Ирвена");
}

}  // namespace
}  // namespace kv::gateway
