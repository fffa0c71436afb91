/*
 * Each call checks its block numbers before turning them into a byte offset for one positioned
 * transfer.
 */
#include "storage/block_file.h"

namespace karvo::storage {

bool ReadBlock(const platform::File& file, int32_t n, Block& out) {
  if (n < 1 || n > kMaxBlockNumber) return false;
  return platform::FileReadAt(file, BlockOffset(n), out.data(), out.size());
}

bool WriteBlocks(const platform::File& file, int32_t first, const Block* blocks, size_t count) {
  // The room left is found by subtraction, so a huge count cannot wrap; at first ==
  // kMaxBlockNumber only count 1 passes.
  if (first < 1 || first > kMaxBlockNumber || count == 0 ||
      count > static_cast<size_t>(kMaxBlockNumber) - static_cast<size_t>(first) + 1)
    return false;
  return platform::FileWriteAt(file, BlockOffset(first), blocks->data(), count * kBlockSize);
}

}  // namespace karvo::storage
