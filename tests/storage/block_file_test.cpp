// Whole-block reads and writes by block number: a run that leaves the
// format's blocks 1 to kMaxBlockNumber is refused with nothing written, so a
// bulk build can never write past the last block an index may have.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/block_file.h"
#include "support/test_support.h"

namespace karvo::storage {
namespace {

struct RunCase {
  const char* name;
  int32_t first;
  size_t count;
  bool accepted;
};

TEST(WriteBlocks, WritesOnlyRunsWithinTheFormatsBlocks) {
  const RunCase cases[] = {
      {"the header alone", 1, 1, true},
      {"three blocks from block 2", 2, 3, true},
      {"no block", 2, 0, false},
      {"block 0", 0, 1, false},
      {"a negative block", -5, 1, false},
      {"the last block", kMaxBlockNumber, 1, true},
      {"a run over the last block", kMaxBlockNumber, 2, false},
      {"the block after the last", kMaxBlockNumber + 1, 1, false},
      {"a run from below the last block to far past it", kMaxBlockNumber - 1, 100, false},
  };
  testing::TempDir dir;
  int run = 0;
  for (const RunCase& c : cases) {
    const std::string path = dir.File("run" + std::to_string(run++) + ".idx");
    platform::File file;
    ASSERT_EQ(platform::FileCreate(path.c_str(), file), platform::FileStatus::kOk);
    const std::vector<Block> blocks(c.count > 0 ? c.count : 1);
    EXPECT_EQ(WriteBlocks(file, c.first, blocks.data(), c.count), c.accepted) << c.name;
    int64_t length = -1;
    ASSERT_TRUE(platform::FileLength(file, length));
    const int64_t end = (int64_t{c.first} - 1 + static_cast<int64_t>(c.count)) * kBlockSize;
    EXPECT_EQ(length, c.accepted ? end : 0) << c.name;
    (void)platform::FileClose(file);
  }
}

}  // namespace
}  // namespace karvo::storage
