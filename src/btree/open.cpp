#include "btree/open.h"

#include <new>

#include "btree/walk.h"

namespace karvo::btree {

bool CountEntries(const storage::BlockStore& s, int64_t& count) {
  count = 0;
  const int64_t length = storage::FileLengthOf(s);
  // A root that has never been written holds no entries.
  if (length <= storage::kBlockSize) return true;
  const storage::Geometry& g = storage::GeometryOf(s);
  try {
    BlockWalk walk;
    StartBlockWalk(walk, storage::IndexFileOf(s), g,
                   static_cast<int32_t>(length / storage::kBlockSize),
                   /*unwrittenRoot=*/false);
    walk.overlay = storage::OverlayOf(s);
    walk.nodesOnly = true;
    BeginTree(walk, storage::RootNode(s));
    // Nodes only: every event is a node entered, with its count, or a
    // refusal, which leaves the count unknown.
    WalkEvent e;
    while (TreeStep(walk, e)) {
      if (e.kind == WalkEventKind::kRefused) return false;
      if (storage::NodeProblem(e.node, g) != nullptr) return false;
      count += e.count;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

storage::OpenResult OpenIndex(storage::BlockStore& s, const char* fileName,
                              const storage::OpenOptions& options) {
  return storage::OpenIndex(s, fileName, options, &CountEntries);
}

}  // namespace karvo::btree
