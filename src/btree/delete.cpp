// Deletion: find the pair, replace an inner entry by its in-order successor,
// take the entry out of its leaf and repair the levels left too short.
#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Refuse;

// From an inner entry at the position, moves to its in-order successor (the
// first entry of the leftmost leaf below its right child) and copies the
// successor's key and record.
Status FindSuccessor(TreeState& t, KeyRecord& successor) {
  storage::BlockStore& s = t.store;
  const Status stepped = StepForward(t, StepMode::Advance);
  if (stepped.failed()) return stepped;
  if (!stepped.yes() || storage::ChildAt(s, t.current, t.currentEntry) > 0)
    return Refuse(Fault::kDamaged, "inner entry without a successor in a leaf", t.current.block);
  successor = CopyKeyRecord(s, t.current, t.currentEntry);
  return Status::Yes();
}

// From the successor, goes back to the inner entry, overwrites its key and
// record with the successor's (its right child stays) and returns to the
// successor.
Status ReplaceBySuccessor(TreeState& t, int32_t innerNode, int16_t innerEntry,
                          const KeyRecord& successor) {
  storage::BlockStore& s = t.store;
  const Status back = StepBackward(t);
  if (back.failed()) return back;
  if (!back.yes() || t.current.block != innerNode || t.currentEntry != innerEntry)
    return Refuse(Fault::kDamaged, "successor does not lead back to its inner entry", innerNode);
  NodeImage inner = ImageOf(t.current);
  storage::SetKeyRecord(inner.image, storage::GeometryOf(s), t.currentEntry, successor);
  if (const Status written = storage::WriteNode(s, inner); written.failed()) return written;
  const Status forward = StepForward(t, StepMode::Advance);
  if (forward.failed()) return forward;
  if (!forward.yes())
    return Refuse(Fault::kDamaged, "inner entry without a successor in a leaf", innerNode);
  return Status::Yes();
}

}  // namespace

namespace {

Status DeleteEntryInChange(TreeState& t, const Key& key, int32_t recordNumber) {
  const Status on =
      WalkEqualKeys(t, key, [&](const TreeState& at) { return CurrentRecord(at) == recordNumber; });
  if (!on.yes()) return on;
  if (const Status removed = RemoveEntry(t); removed.failed()) return removed;
  return Status::Yes();
}

}  // namespace

Status DeleteEntry(TreeState& t, const Key& key, int32_t recordNumber) {
  return AsOneChange(t.store, [&] { return DeleteEntryInChange(t, key, recordNumber); });
}

Status DeleteCurrent(TreeState& t) {
  return AsOneChange(t.store, [&] { return RemoveEntry(t); });
}

Status RemoveEntry(TreeState& t) {
  storage::BlockStore& s = t.store;
  const storage::Geometry& g = storage::GeometryOf(s);
  // Deletion records the level it works on, so that the repair finds the
  // leaf's place in its parent.
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  t.pathStack[static_cast<size_t>(t.depth)] = {t.current.block, t.currentEntry};
  const bool inner = storage::ChildAt(s, t.current, t.currentEntry) > 0;
  const int32_t innerNode = t.current.block;
  const int16_t innerEntry = t.currentEntry;
  KeyRecord successor{};
  if (inner) {
    if (const Status found = FindSuccessor(t, successor); found.failed()) return found;
  }
  if (const Status tracked = TrackRemovalStart(t, {innerNode, innerEntry}); tracked.failed())
    return tracked;

  // Everything the removal will build on is checked before the first write:
  // a leaf already below the fill rule, or a repair path that breaks it,
  // cannot be mended from entries that are not there.
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  const int c = storage::NodeCount(t.current);
  const bool isRoot = t.current.block == storage::RootNode(s);
  if (!isRoot && c < g.order)
    return Refuse(Fault::kDamaged, "leaf holds fewer than order entries", t.current.block);
  const bool underflows = !isRoot && c - 1 < g.order;
  if (underflows) {
    if (const Status checked = CheckRepairPath(t); checked.failed()) return checked;
  }

  if (inner) {
    const Status replaced = ReplaceBySuccessor(t, innerNode, innerEntry, successor);
    if (replaced.failed()) return replaced;
  }
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  t.pathStack[static_cast<size_t>(t.depth)] = {t.current.block, t.currentEntry};
  const int n = c - 1;
  TrackRemoval(t, t.current.block, t.currentEntry,
               inner ? EntryRef{innerNode, innerEntry} : EntryRef{});
  // In a change, the leaf's staged image loses the entry where it stands.
  storage::Block* staged = nullptr;
  if (const Status edit = storage::EditInChange(s, t.current, staged); edit.failed()) return edit;
  NodeImage leaf;  // outside a change: the image WriteNode writes
  if (staged == nullptr) leaf = ImageOf(t.current);
  storage::Block& image = staged != nullptr ? *staged : leaf.image;
  storage::SetCount(image, n);
  storage::MoveEntries(image, g, t.currentEntry + 1, c - t.currentEntry, t.currentEntry);
  if (staged == nullptr) {
    if (const Status written = storage::WriteNode(s, leaf); written.failed()) return written;
  }
  // The entry is out of the file from here on, whatever the repair meets.
  storage::AddToKeyCount(s, -1);
  for (bool goesUp = underflows; goesUp;) {
    if (const Status repaired = RepairUnderflow(t, goesUp); repaired.failed()) return repaired;
  }
  return Status::Yes();
}

}  // namespace karvo::btree
