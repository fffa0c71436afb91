#include "storage/staged_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace karvo::storage {
namespace {

// An image that names its block in every byte, so that an image that went
// to the wrong place, or was overwritten by another, shows.
Block ImageOf(int32_t n) {
  Block b;
  b.fill(static_cast<uint8_t>(n * 7 + 1));
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  return b;
}

// Sorting moves every image to its block's place whole and keeps each one
// findable: staging orders with one cycle, several cycles, fixed points
// among them, already in order, reversed, and one image.
TEST(StagedImagesTest, SortByBlockPutsEveryImageInOrderWhole) {
  const std::vector<std::vector<int32_t>> orders = {
      {2},
      {2, 3, 4, 5},
      {5, 4, 3, 2},
      {3, 4, 5, 6, 2},
      {4, 2, 3, 9, 7, 8},
      {2, 8, 4, 6, 5, 7, 3, 9},
      {300, 12, 77, 13, 2, 1000, 45, 46, 44, 999},
  };
  for (const std::vector<int32_t>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    StagedImages staged;
    for (const int32_t n : order) staged.Add(n, ImageOf(n));
    const uint64_t moves = staged.Moves();
    staged.SortByBlock();

    std::vector<int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(staged.size(), sorted.size());
    const bool wasSorted = sorted == order;
    EXPECT_EQ(staged.Moves() == moves, wasSorted) << "moves counted wrongly";
    for (size_t k = 0; k < sorted.size(); ++k) {
      EXPECT_EQ(staged.All()[k].block, sorted[k]);
      EXPECT_EQ(staged.All()[k].image, ImageOf(sorted[k])) << "image of block " << sorted[k];
      const JournalImage* found = staged.Find(sorted[k]);
      ASSERT_NE(found, nullptr) << "block " << sorted[k] << " not found after the sort";
      EXPECT_EQ(found, &staged.All()[k]);
    }
    EXPECT_EQ(staged.Find(1), nullptr);

    // The set goes on as before: another image, then emptied.
    staged.Add(1, ImageOf(1));
    ASSERT_NE(staged.Find(1), nullptr);
    EXPECT_EQ(staged.Find(1)->image, ImageOf(1));
    staged.Clear();
    EXPECT_TRUE(staged.empty());
    EXPECT_EQ(staged.Find(sorted.front()), nullptr);
  }
}

}  // namespace
}  // namespace karvo::storage
