/*
 * Drives one index through 5000 scattered adds, a forward walk, the removal of the even record
 * numbers and a backward walk, checking key order and counts on the way.
 */
#include <gtest/gtest.h>

#include "karvo.h"
#include "support/test_support.h"

namespace {

TEST(Smoke, AddFindList) {
  karvo::testing::TempDir dir;
  const std::string file = dir.File("a.idx");
  ASSERT_EQ(BTCREATE(file.c_str(), 4, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  for (int i = 0; i < 5000; ++i) {
    char key[8];
    // 7919 shares no factor with 5000, so each key from 0000 to 4999 comes up once: i = 1 gives
    // 2919, i = 2 gives 0838.
    snprintf(key, sizeof key, "%04d", (i * 7919) % 5000);
    ASSERT_EQ(BTADDKEY(key, i), KARVO_TRUE) << i;
  }
  char buffer[4];
  int count = 0;
  std::string previous;
  for (int32_t r = BTGETFIRSTKEY(buffer); r != -1; r = BTGETNEXTINDEX(buffer)) {
    std::string k(buffer, 4);
    EXPECT_LE(previous, k);
    previous = k;
    ++count;
  }
  EXPECT_EQ(count, 5000);
  for (int i = 0; i < 5000; i += 2) {
    char key[8];
    snprintf(key, sizeof key, "%04d", (i * 7919) % 5000);
    ASSERT_EQ(BTDELETEKEY(key, i), KARVO_TRUE) << i;
  }
  count = 0;
  for (int32_t r = BTGETLASTKEY(buffer); r != -1; r = BTGETPREVIOUSINDEX(buffer)) ++count;
  EXPECT_EQ(count, 2500);
  BTCLOSEINDEX();
}

}  // namespace
