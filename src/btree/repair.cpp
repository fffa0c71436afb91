// Underflow repair, one level per call: the short node U works with one
// sibling S through their parent P, borrowing entries from S when S can
// spare them and merging with it otherwise. Every step builds the new images
// of U, P and S first and then writes U, then P, then S, so that a write that
// fails, or a crash between two writes, leaves entries standing twice but
// never loses one: U takes in what moves before P and S let it go. A merge
// that leaves a non-root P short asks for the next level (goesUp); a merge
// that empties the root makes U the root.
#include <cstring>

#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Block;
using storage::Geometry;
using storage::Refuse;

// A run of whole entries copied out of the NodeBuffer before it is switched.
struct EntryRun {
  Block bytes{};
  int count = 0;
};

EntryRun CopyEntries(const storage::BlockStore& s, int from, int count) {
  EntryRun run;
  run.count = count > 0 ? count : 0;
  const auto bytes = storage::EntriesOf(storage::HeldNode(s), s.geometry, from, run.count);
  std::copy(bytes.begin(), bytes.end(), run.bytes.begin());
  return run;
}

void PutEntries(std::span<uint8_t> node, const Geometry& g, int at, const EntryRun& run) {
  storage::SetEntries(
      node, g, at,
      std::span<const uint8_t>(run.bytes.data(), static_cast<size_t>(run.count * g.entryLength)));
}

// The separator moved down into U: its key and record with a new right child.
void PutSeparator(std::span<uint8_t> node, const Geometry& g, int at, const KeyRecord& separator,
                  int32_t rightChild) {
  storage::SetKeyRecord(node, g, at, separator);
  storage::SetChild(node, g, at, rightChild);
}

// Goes one level down to U, loads it and starts its new image with what
// stays in place: child 0 and entries 1..order-1. A step that adds entries
// after U's own (borrowing from or merging with the right sibling) builds
// on that.
Status LoadUWithItsEntries(TreeState& t, Block& image) {
  ++t.depth;
  if (const Status loaded = LoadLevel(t); loaded.failed()) return loaded;
  image = Block{};
  std::memcpy(image.data(), storage::HeldNode(t.store).data(),
              static_cast<size_t>(t.store.geometry.NodeLength(t.store.geometry.order - 1)));
  return Status::Yes();
}

// After a root shrink the path's level 1 names the freed old root; U, the
// new root, moves up to level 1 so that no move reads the freed block as a
// tree node.
void LiftPathAfterRootShrink(TreeState& t) {
  for (size_t k = 1; k < t.pathStack.size() - 1; ++k) t.pathStack[k] = t.pathStack[k + 1];
  t.pathStack.back() = {};
  --t.depth;
}

// Puts block n.block on the free-node chain: cleared (a merged sibling), or
// as n.image with only its link changed (an emptied root).
Status FreeBlock(storage::BlockStore& s, const NodeImage& n, bool clear) {
  if (const Status held = storage::HoldNodeImage(s, n.block, n.image); held.failed()) return held;
  return storage::FreeNode(s, clear);
}

// Stages U, held at its level, then P and S. Leaves U held with the position
// of its level.
Status WriteBorrow(TreeState& t, const Block& u, const NodeImage& p, const NodeImage& sibling) {
  storage::BlockStore& s = t.store;
  if (const Status written = WriteNodeImage(s, {storage::HeldBlock(s), u}); written.failed())
    return written;
  if (const Status written = WriteNodeImage(s, p); written.failed()) return written;
  if (const Status written = WriteNodeImage(s, sibling); written.failed()) return written;
  return LoadLevel(t);
}

// Stages U, held at its level; then P, or for a root shrink the header that
// makes U the root; then S freed, and the emptied root after it. Leaves U held
// with the position of its level.
Status WriteMerge(TreeState& t, const Block& u, const NodeImage& p, int32_t sibling, bool shrink) {
  storage::BlockStore& s = t.store;
  const int32_t uBlock = storage::HeldBlock(s);
  if (const Status written = WriteNodeImage(s, {uBlock, u}); written.failed()) return written;
  if (shrink) {
    storage::SetRootNode(s, uBlock);
  } else if (const Status written = WriteNodeImage(s, p); written.failed()) {
    return written;
  }
  if (const Status freed = FreeBlock(s, {sibling, {}}, /*clear=*/true); freed.failed())
    return freed;
  if (shrink) {
    if (const Status freed = FreeBlock(s, p, /*clear=*/false); freed.failed()) return freed;
  }
  return LoadLevel(t);
}

// The short node (one level below the held parent's), the parent, and the
// sibling held.
RepairNodes NodesOfStep(const TreeState& t) {
  return {t.pathStack[static_cast<size_t>(t.depth + 1)].node,
          t.pathStack[static_cast<size_t>(t.depth)].node, storage::HeldBlock(t.store)};
}

Status BorrowFromRight(TreeState& t, int m, int k) {
  storage::BlockStore& s = t.store;
  TrackBorrowFromRight(t, NodesOfStep(t), t.currentEntry, k);
  const Geometry& g = s.geometry;
  const int d = g.order;
  const int32_t sChild0 = storage::ChildAt(s, 0);
  const EntryRun lent = CopyEntries(s, 1, k - 1);
  const KeyRecord up = CopyKeyRecord(s, k);
  NodeImage sibling = CopyOfHeldNode(s);
  storage::SetChild(sibling.image, g, 0, storage::ChildAt(s, k));
  storage::MoveEntries(sibling.image, g, k + 1, m - k, 1);
  storage::SetCount(sibling.image, m - k);

  if (const Status loaded = LoadLevel(t); loaded.failed()) return loaded;
  const int i = t.currentEntry;
  const KeyRecord separator = CopyKeyRecord(s, i);
  NodeImage p = CopyOfHeldNode(s);
  storage::SetKeyRecord(p.image, g, i, up);

  Block u;
  if (const Status loaded = LoadUWithItsEntries(t, u); loaded.failed()) return loaded;
  PutSeparator(u, g, d, separator, sChild0);
  PutEntries(u, g, d + 1, lent);
  storage::SetCount(u, d - 1 + k);
  return WriteBorrow(t, u, p, sibling);
}

Status BorrowFromLeft(TreeState& t, int m, int k) {
  storage::BlockStore& s = t.store;
  TrackBorrowFromLeft(t, NodesOfStep(t), t.currentEntry - 1, m, k);
  const Geometry& g = s.geometry;
  const int d = g.order;
  const KeyRecord up = CopyKeyRecord(s, m - k + 1);
  const int32_t upChild = storage::ChildAt(s, m - k + 1);
  const EntryRun lent = CopyEntries(s, m - k + 2, k - 1);
  NodeImage sibling = CopyOfHeldNode(s);
  storage::SetCount(sibling.image, m - k);

  if (const Status loaded = LoadLevel(t); loaded.failed()) return loaded;
  const int n = t.currentEntry - 1;  // U is P's last child
  const KeyRecord separator = CopyKeyRecord(s, n);
  NodeImage p = CopyOfHeldNode(s);
  storage::SetKeyRecord(p.image, g, n, up);  // its right child still names U

  ++t.depth;
  if (const Status loaded = LoadLevel(t); loaded.failed()) return loaded;
  const int32_t uChild0 = storage::ChildAt(s, 0);
  const EntryRun own = CopyEntries(s, 1, d - 1);
  Block u{};
  storage::SetChild(u, g, 0, upChild);
  PutEntries(u, g, 1, lent);
  PutSeparator(u, g, k, separator, uChild0);
  PutEntries(u, g, k + 1, own);
  storage::SetCount(u, d - 1 + k);
  return WriteBorrow(t, u, p, sibling);
}

// The end of both merges: a root shrink lifts the path; a parent left short
// is loaded as the next level's U.
Status FinishMerge(TreeState& t, bool shrunk, bool goesUp) {
  if (shrunk) LiftPathAfterRootShrink(t);
  if (!goesUp) return Status::Yes();
  --t.depth;
  return LoadLevel(t);
}

Status MergeWithRight(TreeState& t, bool& goesUp) {
  storage::BlockStore& s = t.store;
  TrackMergeWithRight(t, NodesOfStep(t), t.currentEntry);
  const Geometry& g = s.geometry;
  const int d = g.order;
  const int32_t sibling = storage::HeldBlock(s);
  const int32_t sChild0 = storage::ChildAt(s, 0);
  const EntryRun absorbed = CopyEntries(s, 1, d);

  if (const Status up = LoadLevel(t); up.failed()) return up;
  const int n = storage::NodeCount(s);
  const int i = t.currentEntry;
  const bool pIsRoot = storage::HeldBlock(s) == storage::RootNode(s);
  const KeyRecord separator = CopyKeyRecord(s, i);
  NodeImage p = CopyOfHeldNode(s);
  storage::SetCount(p.image, n - 1);
  const bool shrink = pIsRoot && n - 1 == 0;
  goesUp = !pIsRoot && n - 1 < d;
  // Child i - 1 goes on naming U; the right child of entry i (S) is gone.
  if (!shrink) storage::MoveEntries(p.image, g, i + 1, n - i, i);

  Block u;
  if (const Status loaded = LoadUWithItsEntries(t, u); loaded.failed()) return loaded;
  PutSeparator(u, g, d, separator, sChild0);
  PutEntries(u, g, d + 1, absorbed);
  storage::SetCount(u, 2 * d);
  if (const Status written = WriteMerge(t, u, p, sibling, shrink); written.failed()) return written;
  return FinishMerge(t, shrink, goesUp);
}

Status MergeWithLeft(TreeState& t, bool& goesUp) {
  storage::BlockStore& s = t.store;
  TrackMergeWithLeft(t, NodesOfStep(t), t.currentEntry - 1);
  const Geometry& g = s.geometry;
  const int d = g.order;
  const int32_t sibling = storage::HeldBlock(s);
  const int32_t sChild0 = storage::ChildAt(s, 0);
  const EntryRun absorbed = CopyEntries(s, 1, d);

  if (const Status up = LoadLevel(t); up.failed()) return up;
  const int n = storage::NodeCount(s);
  const bool pIsRoot = storage::HeldBlock(s) == storage::RootNode(s);
  const KeyRecord separator = CopyKeyRecord(s, n);
  NodeImage p = CopyOfHeldNode(s);
  storage::SetCount(p.image, n - 1);  // entry n drops off the end
  storage::SetChild(p.image, g, n - 1, t.pathStack[static_cast<size_t>(t.depth + 1)].node);
  const bool shrink = pIsRoot && n - 1 == 0;
  goesUp = !pIsRoot && n - 1 < d;

  ++t.depth;
  if (const Status loaded = LoadLevel(t); loaded.failed()) return loaded;
  const int32_t uChild0 = storage::ChildAt(s, 0);
  const EntryRun own = CopyEntries(s, 1, d - 1);
  Block u{};
  storage::SetChild(u, g, 0, sChild0);
  PutEntries(u, g, 1, absorbed);
  PutSeparator(u, g, d + 1, separator, uChild0);
  PutEntries(u, g, d + 2, own);
  storage::SetCount(u, 2 * d);
  if (const Status written = WriteMerge(t, u, p, sibling, shrink); written.failed()) return written;
  return FinishMerge(t, shrink, goesUp);
}

// One level of the repair as read from the file: the short node's parent
// and the one sibling it works with.
struct RepairLevel {
  int parentCount = 0;
  int index = 0;  // the short node is child index - 1 of the parent
  bool parentIsRoot = false;
  bool fromLeft = false;  // the sibling is the left one
  int siblingCount = 0;

  int Borrowed(int order) const { return (siblingCount - order + 1) / 2; }
  // A merge leaves a non-root parent short: the level above is next.
  bool GoesUp(int order) const {
    return Borrowed(order) < 1 && !parentIsRoot && parentCount - 1 < order;
  }
};

// Loads the parent and the sibling of the short node `u` at PathStack level
// `level` and checks the fill rules that every step builds on, so that a file
// that breaks them is refused before the first write. Leaves the sibling held
// and HeldBlock() naming it.
Status ReadLevel(TreeState& t, int level, int32_t u, bool uIsLeaf, RepairLevel& r) {
  storage::BlockStore& s = t.store;
  const int d = s.geometry.order;
  if (level < 2) return Refuse(Fault::kDamaged, "short node is the root", u);
  const PathLevel& parent = t.pathStack[static_cast<size_t>(level - 1)];
  if (const Status loaded = storage::LoadNode(s, parent.node); loaded.failed()) return loaded;
  r.parentCount = storage::NodeCount(s);
  r.index = parent.index;
  r.parentIsRoot = parent.node == storage::RootNode(s);
  const int n = r.parentCount;
  const int i = r.index;
  if (n < 1 || i < 1 || i > n + 1 || storage::ChildAt(s, i - 1) != u || (!r.parentIsRoot && n < d))
    return Refuse(Fault::kDamaged, "parent does not fit the path to the short node", parent.node);
  // The last child works with its left sibling, every other child with its
  // right one, even when the left one could lend.
  r.fromLeft = n == i - 1;
  const int32_t sibling = storage::ChildAt(s, r.fromLeft ? i - 2 : i);
  if (sibling == u || sibling == parent.node)
    return Refuse(Fault::kDamaged, "sibling is the node itself or its parent", parent.node);
  if (const Status loaded = storage::LoadNode(s, sibling); loaded.failed()) return loaded;
  r.siblingCount = storage::NodeCount(s);
  if (r.siblingCount < d || (storage::ChildAt(s, 0) == 0) != uIsLeaf)
    return Refuse(Fault::kDamaged, "sibling breaks the fill rule", sibling);
  return Status::Yes();
}

}  // namespace

Status CheckRepairPath(TreeState& t) {
  storage::BlockStore& s = t.store;
  const int d = s.geometry.order;
  const int32_t leaf = storage::HeldBlock(s);
  int32_t u = leaf;
  bool uIsLeaf = true;
  for (int level = t.depth;; --level) {
    RepairLevel r;
    if (const Status read = ReadLevel(t, level, u, uIsLeaf, r); read.failed()) return read;
    if (!r.GoesUp(d)) break;
    u = t.pathStack[static_cast<size_t>(level - 1)].node;
    uIsLeaf = false;
  }
  return storage::LoadNode(s, leaf);
}

Status RepairUnderflow(TreeState& t, bool& goesUp) {
  storage::BlockStore& s = t.store;
  const int d = s.geometry.order;
  goesUp = false;
  // U is held, as just written.
  const int32_t u = storage::HeldBlock(s);
  const bool uIsLeaf = storage::ChildAt(s, 0) == 0;
  if (storage::NodeCount(s) != d - 1)
    return Refuse(Fault::kDamaged, "short node does not fit the fill rule", u);
  RepairLevel r;
  if (const Status read = ReadLevel(t, t.depth, u, uIsLeaf, r); read.failed()) return read;
  // The steps start at the parent's level with the sibling held.
  --t.depth;
  t.currentEntry = static_cast<int16_t>(r.index);
  // k entries even the two nodes out, the sibling taking the odd one.
  const int k = r.Borrowed(d);
  if (k >= 1) {
    return r.fromLeft ? BorrowFromLeft(t, r.siblingCount, k)
                      : BorrowFromRight(t, r.siblingCount, k);
  }
  return r.fromLeft ? MergeWithLeft(t, goesUp) : MergeWithRight(t, goesUp);
}

}  // namespace karvo::btree
