// Whole blocks read and written at their place in an index file, with the
// block number checked against the format: for the readers that take a file
// as it stands (the defensive walk, the verifier) and for the bulk build,
// which writes a new file block by block without a block store.
// Not thread-safe on one file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "storage/format.h"

namespace karvo::storage {

// Reads block n (1 is the header) into out. False, out unspecified, for a
// number outside 1 to kMaxBlockNumber or a failed or short read.
[[nodiscard]] bool ReadBlock(const platform::File& file, int32_t n, Block& out);

// Writes `count` whole blocks, the first as block `first`, in one write.
// False with nothing written for a run that does not lie within blocks 1 to
// kMaxBlockNumber; false too when the write fails.
[[nodiscard]] bool WriteBlocks(const platform::File& file, int32_t first, const Block* blocks,
                               size_t count);

}  // namespace karvo::storage
