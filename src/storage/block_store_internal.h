// What the block store's own source files share: the node half
// (block_store.cpp) and the change half (change.cpp, which commits, rolls
// back and recovers). Nothing outside src/storage/ includes this.
#pragma once

#include <cstdint>

#include "storage/block_store.h"
#include "storage/status.h"

namespace karvo::storage {

// Before the cache changes, a node held as a view of it is copied out.
void Detach(BlockStore& s);

// After a failed write the length may have changed by any amount. Nothing
// is known of what the file holds: only a reopen writes to it again.
[[nodiscard]] Status WriteFailed(BlockStore& s, const char* detail, int32_t block);

// A failed write after which the file is known to be sound again once
// `oldImages` (when `withImages`; else none) are written back, its length
// set to `length` (when not -1) and its header written as headerOnDisk:
// RecoverFailedWrite does that before the next change.
[[nodiscard]] Status RepairableFailure(BlockStore& s, bool withImages, int64_t length,
                                       const char* detail, int32_t block);

}  // namespace karvo::storage
