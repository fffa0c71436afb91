// Opening an index for the engine: the lifecycle's open, given the tree walk
// (walk.h) with which it recounts the entries of a file whose host ended
// without closing it. The api and the tools open an index through here.
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <cstdint>

#include "storage/lifecycle.h"

namespace karvo::btree {

// count := the entries of the tree of the index open in `s`, read as the
// store reads it (a read-only open's journal images in place of the file's
// blocks). False, with nothing counted that can be trusted, when the walk
// refuses a block (a loop or a shared subtree, a block outside the file, a
// tree deeper than the path stack, a failed read) or a node fails the
// store's check.
bool CountEntries(const storage::BlockStore& s, int64_t& count);

// storage::OpenIndex, recounting with CountEntries.
storage::OpenResult OpenIndex(storage::BlockStore& s, const char* fileName,
                              const storage::OpenOptions& options = {});

}  // namespace karvo::btree
