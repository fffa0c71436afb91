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

// A run of whole entries copied out of a node.
struct EntryRun {
  Block bytes{};
  int count = 0;
};

EntryRun CopyEntries(const storage::BlockStore& s, const NodeView& v, int from, int count) {
  EntryRun run;
  run.count = count > 0 ? count : 0;
  const auto bytes = storage::EntriesOf(*v.bytes, storage::GeometryOf(s), from, run.count);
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

// The parent P of the step, at PathStack level depth, with the index of U
// below it.
Status LoadParent(TreeState& t, NodeView& p, int& index) {
  const PathLevel& level = t.pathStack[static_cast<size_t>(t.depth)];
  index = level.index;
  return storage::LoadNode(t.store, level.node, p);
}

// U, one level below P, and the new image of U begun with what stays in
// place: child 0 and entries 1..order-1. A step that adds entries after U's
// own (borrowing from or merging with the right sibling) builds on that.
Status LoadU(TreeState& t, NodeView& u) {
  return storage::LoadNode(t.store, t.pathStack[static_cast<size_t>(t.depth + 1)].node, u);
}

Status LoadUWithItsEntries(TreeState& t, NodeImage& image) {
  NodeView u;
  if (const Status loaded = LoadU(t, u); loaded.failed()) return loaded;
  const Geometry& g = storage::GeometryOf(t.store);
  image.block = u.block;
  image.image = Block{};
  std::memcpy(image.image.data(), u.bytes->data(), static_cast<size_t>(g.NodeLength(g.order - 1)));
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

// Stages U, then P and S; U is then the current node, at its level.
Status WriteBorrow(TreeState& t, const NodeImage& u, const NodeImage& p, const NodeImage& sibling) {
  storage::BlockStore& s = t.store;
  if (const Status written = storage::WriteNode(s, u); written.failed()) return written;
  if (const Status written = storage::WriteNode(s, p); written.failed()) return written;
  if (const Status written = storage::WriteNode(s, sibling); written.failed()) return written;
  ++t.depth;
  return LoadLevel(t);
}

// Stages U; then P, or for a root shrink the header that makes U the root;
// then S freed, and the emptied root after it. U is then the current node,
// at its level.
Status WriteMerge(TreeState& t, const NodeImage& u, const NodeImage& p, int32_t sibling,
                  bool shrink) {
  storage::BlockStore& s = t.store;
  if (const Status written = storage::WriteNode(s, u); written.failed()) return written;
  if (shrink) {
    storage::SetRootNode(s, u.block);
  } else if (const Status written = storage::WriteNode(s, p); written.failed()) {
    return written;
  }
  if (const Status freed = storage::FreeNode(s, sibling, storage::kNoNode, /*clear=*/true);
      freed.failed())
    return freed;
  if (shrink) {
    if (const Status freed = storage::FreeNode(s, p.block, p.image, /*clear=*/false);
        freed.failed())
      return freed;
  }
  ++t.depth;
  return LoadLevel(t);
}

// The short node (one level below the parent's), the parent, and the
// sibling.
RepairNodes NodesOfStep(const TreeState& t, int32_t sibling) {
  return {t.pathStack[static_cast<size_t>(t.depth + 1)].node,
          t.pathStack[static_cast<size_t>(t.depth)].node, sibling};
}

Status BorrowFromRight(TreeState& t, const NodeView& sib, int m, int k) {
  storage::BlockStore& s = t.store;
  TrackBorrowFromRight(t, NodesOfStep(t, sib.block), t.currentEntry, k);
  const Geometry& g = storage::GeometryOf(s);
  const int d = g.order;
  const int32_t sChild0 = storage::ChildAt(s, sib, 0);
  const EntryRun lent = CopyEntries(s, sib, 1, k - 1);
  const KeyRecord up = CopyKeyRecord(s, sib, k);
  NodeImage sibling = ImageOf(sib);
  storage::SetChild(sibling.image, g, 0, storage::ChildAt(s, sib, k));
  storage::MoveEntries(sibling.image, g, k + 1, m - k, 1);
  storage::SetCount(sibling.image, m - k);

  NodeView parent;
  int i = 0;
  if (const Status loaded = LoadParent(t, parent, i); loaded.failed()) return loaded;
  const KeyRecord separator = CopyKeyRecord(s, parent, i);
  NodeImage p = ImageOf(parent);
  storage::SetKeyRecord(p.image, g, i, up);

  NodeImage u;
  if (const Status loaded = LoadUWithItsEntries(t, u); loaded.failed()) return loaded;
  PutSeparator(u.image, g, d, separator, sChild0);
  PutEntries(u.image, g, d + 1, lent);
  storage::SetCount(u.image, d - 1 + k);
  return WriteBorrow(t, u, p, sibling);
}

Status BorrowFromLeft(TreeState& t, const NodeView& sib, int m, int k) {
  storage::BlockStore& s = t.store;
  TrackBorrowFromLeft(t, NodesOfStep(t, sib.block), t.currentEntry - 1, m, k);
  const Geometry& g = storage::GeometryOf(s);
  const int d = g.order;
  const KeyRecord up = CopyKeyRecord(s, sib, m - k + 1);
  const int32_t upChild = storage::ChildAt(s, sib, m - k + 1);
  const EntryRun lent = CopyEntries(s, sib, m - k + 2, k - 1);
  NodeImage sibling = ImageOf(sib);
  storage::SetCount(sibling.image, m - k);

  NodeView parent;
  int index = 0;
  if (const Status loaded = LoadParent(t, parent, index); loaded.failed()) return loaded;
  const int n = index - 1;  // U is P's last child
  const KeyRecord separator = CopyKeyRecord(s, parent, n);
  NodeImage p = ImageOf(parent);
  storage::SetKeyRecord(p.image, g, n, up);  // its right child still names U

  NodeView uView;
  if (const Status loaded = LoadU(t, uView); loaded.failed()) return loaded;
  const int32_t uChild0 = storage::ChildAt(s, uView, 0);
  const EntryRun own = CopyEntries(s, uView, 1, d - 1);
  NodeImage u{uView.block, Block{}};
  storage::SetChild(u.image, g, 0, upChild);
  PutEntries(u.image, g, 1, lent);
  PutSeparator(u.image, g, k, separator, uChild0);
  PutEntries(u.image, g, k + 1, own);
  storage::SetCount(u.image, d - 1 + k);
  return WriteBorrow(t, u, p, sibling);
}

// The end of both merges: a root shrink lifts the path; a parent left short
// is the next level's U, the current node.
Status FinishMerge(TreeState& t, bool shrunk, bool goesUp) {
  if (shrunk) LiftPathAfterRootShrink(t);
  if (!goesUp) return Status::Yes();
  --t.depth;
  return LoadLevel(t);
}

// What both merges read before they build: S's child 0 and all its
// entries, P with the index of U below it and its image with one entry
// fewer, and whether the merge empties the root (shrink) or leaves P short
// (goesUp). The parent's view holds until the next load.
struct MergeStart {
  int32_t sibling = 0;
  int32_t sChild0 = 0;
  EntryRun absorbed;
  NodeView parent;
  int index = 0;
  int n = 0;
  bool shrink = false;
  bool goesUp = false;
  NodeImage p;
};

Status StartMerge(TreeState& t, const NodeView& sib, MergeStart& m) {
  storage::BlockStore& s = t.store;
  const int d = storage::GeometryOf(s).order;
  m.sibling = sib.block;
  m.sChild0 = storage::ChildAt(s, sib, 0);
  m.absorbed = CopyEntries(s, sib, 1, d);
  if (const Status loaded = LoadParent(t, m.parent, m.index); loaded.failed()) return loaded;
  m.n = storage::NodeCount(m.parent);
  const bool pIsRoot = m.parent.block == storage::RootNode(s);
  m.shrink = pIsRoot && m.n - 1 == 0;
  m.goesUp = !pIsRoot && m.n - 1 < d;
  m.p = ImageOf(m.parent);
  storage::SetCount(m.p.image, m.n - 1);
  return Status::Yes();
}

Status MergeWithRight(TreeState& t, const NodeView& sib, bool& goesUp) {
  TrackMergeWithRight(t, NodesOfStep(t, sib.block), t.currentEntry);
  const Geometry& g = storage::GeometryOf(t.store);
  const int d = g.order;
  MergeStart m;
  if (const Status started = StartMerge(t, sib, m); started.failed()) return started;
  const int i = m.index;
  const KeyRecord separator = CopyKeyRecord(t.store, m.parent, i);
  goesUp = m.goesUp;
  // Child i - 1 goes on naming U; the right child of entry i (S) is gone.
  if (!m.shrink) storage::MoveEntries(m.p.image, g, i + 1, m.n - i, i);

  NodeImage u;
  if (const Status loaded = LoadUWithItsEntries(t, u); loaded.failed()) return loaded;
  PutSeparator(u.image, g, d, separator, m.sChild0);
  PutEntries(u.image, g, d + 1, m.absorbed);
  storage::SetCount(u.image, 2 * d);
  if (const Status written = WriteMerge(t, u, m.p, m.sibling, m.shrink); written.failed())
    return written;
  return FinishMerge(t, m.shrink, goesUp);
}

Status MergeWithLeft(TreeState& t, const NodeView& sib, bool& goesUp) {
  storage::BlockStore& s = t.store;
  TrackMergeWithLeft(t, NodesOfStep(t, sib.block), t.currentEntry - 1);
  const Geometry& g = storage::GeometryOf(s);
  const int d = g.order;
  MergeStart m;
  if (const Status started = StartMerge(t, sib, m); started.failed()) return started;
  const int n = m.n;  // U is P's last child; entry n drops off the end
  const KeyRecord separator = CopyKeyRecord(s, m.parent, n);
  storage::SetChild(m.p.image, g, n - 1, t.pathStack[static_cast<size_t>(t.depth + 1)].node);
  goesUp = m.goesUp;

  NodeView uView;
  if (const Status loaded = LoadU(t, uView); loaded.failed()) return loaded;
  const int32_t uChild0 = storage::ChildAt(s, uView, 0);
  const EntryRun own = CopyEntries(s, uView, 1, d - 1);
  NodeImage u{uView.block, Block{}};
  storage::SetChild(u.image, g, 0, m.sChild0);
  PutEntries(u.image, g, 1, m.absorbed);
  PutSeparator(u.image, g, d + 1, separator, uChild0);
  PutEntries(u.image, g, d + 2, own);
  storage::SetCount(u.image, 2 * d);
  if (const Status written = WriteMerge(t, u, m.p, m.sibling, m.shrink); written.failed())
    return written;
  return FinishMerge(t, m.shrink, goesUp);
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

// Loads the parent and the sibling (into `sibling`) of the short node `u`
// at PathStack level `level` and checks the fill rules that every step
// builds on, so that a file that breaks them is refused before the first
// write.
Status ReadLevel(TreeState& t, int level, int32_t u, bool uIsLeaf, RepairLevel& r,
                 NodeView& sibling) {
  storage::BlockStore& s = t.store;
  const int d = storage::GeometryOf(s).order;
  if (level < 2) return Refuse(Fault::kDamaged, "short node is the root", u);
  const PathLevel& parent = t.pathStack[static_cast<size_t>(level - 1)];
  NodeView pv;
  if (const Status loaded = storage::LoadNode(s, parent.node, pv); loaded.failed()) return loaded;
  r.parentCount = storage::NodeCount(pv);
  r.index = parent.index;
  r.parentIsRoot = parent.node == storage::RootNode(s);
  const int n = r.parentCount;
  const int i = r.index;
  if (n < 1 || i < 1 || i > n + 1 || storage::ChildAt(s, pv, i - 1) != u ||
      (!r.parentIsRoot && n < d))
    return Refuse(Fault::kDamaged, "parent does not fit the path to the short node", parent.node);
  // The last child works with its left sibling, every other child with its
  // right one, even when the left one could lend.
  r.fromLeft = n == i - 1;
  const int32_t sib = storage::ChildAt(s, pv, r.fromLeft ? i - 2 : i);
  if (sib == u || sib == parent.node)
    return Refuse(Fault::kDamaged, "sibling is the node itself or its parent", parent.node);
  if (const Status loaded = storage::LoadNode(s, sib, sibling); loaded.failed()) return loaded;
  r.siblingCount = storage::NodeCount(sibling);
  if (r.siblingCount < d || (storage::ChildAt(s, sibling, 0) == 0) != uIsLeaf)
    return Refuse(Fault::kDamaged, "sibling breaks the fill rule", sib);
  return Status::Yes();
}

}  // namespace

Status CheckRepairPath(TreeState& t) {
  const int d = storage::GeometryOf(t.store).order;
  int32_t u = t.current.block;
  bool uIsLeaf = true;
  for (int level = t.depth;; --level) {
    RepairLevel r;
    NodeView sibling;
    if (const Status read = ReadLevel(t, level, u, uIsLeaf, r, sibling); read.failed()) return read;
    if (!r.GoesUp(d)) return Status::Yes();
    u = t.pathStack[static_cast<size_t>(level - 1)].node;
    uIsLeaf = false;
  }
}

Status RepairUnderflow(TreeState& t, bool& goesUp) {
  storage::BlockStore& s = t.store;
  const int d = storage::GeometryOf(s).order;
  goesUp = false;
  // U is the current node, as just written.
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  const int32_t u = t.current.block;
  const bool uIsLeaf = storage::ChildAt(s, t.current, 0) == 0;
  if (storage::NodeCount(t.current) != d - 1)
    return Refuse(Fault::kDamaged, "short node does not fit the fill rule", u);
  RepairLevel r;
  NodeView sibling;
  if (const Status read = ReadLevel(t, t.depth, u, uIsLeaf, r, sibling); read.failed()) return read;
  // The steps start at the parent's level.
  --t.depth;
  t.currentEntry = static_cast<int16_t>(r.index);
  // k entries even the two nodes out, the sibling taking the odd one.
  const int k = r.Borrowed(d);
  if (k >= 1) {
    return r.fromLeft ? BorrowFromLeft(t, sibling, r.siblingCount, k)
                      : BorrowFromRight(t, sibling, r.siblingCount, k);
  }
  return r.fromLeft ? MergeWithLeft(t, sibling, goesUp) : MergeWithRight(t, sibling, goesUp);
}

}  // namespace karvo::btree
