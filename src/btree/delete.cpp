// Deletion: find the pair, replace an inner entry by its in-order successor,
// take the entry out of its leaf and repair the levels left too short.
#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Fault;
using storage::Refuse;

using KeyRecord = std::array<uint8_t, storage::kMaxKeyLength + storage::kRecordLength>;

// From an inner entry at the position, moves to its in-order successor (the
// first entry of the leftmost leaf below its right child) and copies the
// successor's key and record.
bool FindSuccessor(TreeState& t, KeyRecord& successor) {
  storage::BlockStore& s = t.store;
  if (!StepForward(t, StepMode::Advance)) return false;
  if (t.lastStatus != kTrue || storage::ChildAt(s, t.currentEntry) > 0)
    return Refuse(s, Fault::kDamaged, "inner entry without a successor in a leaf");
  const auto keyRecord = storage::KeyRecordOf(storage::HeldNode(s), s.geometry, t.currentEntry);
  std::copy(keyRecord.begin(), keyRecord.end(), successor.begin());
  return true;
}

// From the successor, goes back to the inner entry, overwrites its key and
// record with the successor's (its right child stays) and returns to the
// successor.
bool ReplaceBySuccessor(TreeState& t, int32_t innerNode, int16_t innerEntry,
                        const KeyRecord& successor) {
  storage::BlockStore& s = t.store;
  if (!StepBackward(t)) return false;
  if (t.lastStatus != kTrue || storage::HeldBlock(s) != innerNode || t.currentEntry != innerEntry)
    return Refuse(s, Fault::kDamaged, "successor does not lead back to its inner entry");
  storage::SetKeyRecord(storage::EditNode(s), s.geometry, t.currentEntry, successor);
  if (!storage::WriteNode(s)) return false;
  if (!StepForward(t, StepMode::Advance)) return false;
  if (t.lastStatus != kTrue)
    return Refuse(s, Fault::kDamaged, "inner entry without a successor in a leaf");
  return true;
}

}  // namespace

namespace {

bool DeleteKeyInChange(TreeState& t, const Key& key, int32_t recordNumber) {
  storage::BlockStore& s = t.store;
  if (!SearchKey(t, key, SearchMode::FindOrNext)) return false;
  // Walk the entries with the key until one carries the record number.
  for (int64_t steps = 0;; ++steps) {
    if (t.lastStatus != kTrue) return true;
    if (storage::CompareKeys(storage::KeyAt(s, t.currentEntry), key.View()) != 0) {
      t.lastStatus = kFalse;
      return true;
    }
    if (storage::RecordAt(s, t.currentEntry) == recordNumber) {
      if (!RemoveEntry(t)) return false;
      t.lastStatus = kTrue;
      return true;
    }
    if (steps > WalkLimit(s))
      return Refuse(s, Fault::kDamaged, "walk over equal keys does not end");
    if (!StepForward(t, StepMode::Advance)) return false;
  }
}

}  // namespace

bool DeleteKey(TreeState& t, const Key& key, int32_t recordNumber) {
  return AsOneChange(t.store, [&] { return DeleteKeyInChange(t, key, recordNumber); });
}

bool RemoveEntry(TreeState& t) {
  storage::BlockStore& s = t.store;
  const storage::Geometry& g = s.geometry;
  // Deletion records the level it works on, so that the repair finds the
  // leaf's place in its parent.
  t.pathStack[static_cast<size_t>(t.depth)] = {storage::HeldBlock(s), t.currentEntry};
  const bool inner = storage::ChildAt(s, t.currentEntry) > 0;
  const int32_t innerNode = storage::HeldBlock(s);
  const int16_t innerEntry = t.currentEntry;
  KeyRecord successor{};
  if (inner && !FindSuccessor(t, successor)) return false;

  // Everything the removal will build on is checked before the first write:
  // a leaf already below the fill rule, or a repair path that breaks it,
  // cannot be mended from entries that are not there.
  const int c = storage::NodeCount(s);
  const bool isRoot = storage::HeldBlock(s) == storage::RootNode(s);
  if (!isRoot && c < g.order)
    return Refuse(s, Fault::kDamaged, "leaf holds fewer than order entries");
  const bool underflows = !isRoot && c - 1 < g.order;
  if (underflows && !CheckRepairPath(t)) return false;

  if (inner && !ReplaceBySuccessor(t, innerNode, innerEntry, successor)) return false;
  t.pathStack[static_cast<size_t>(t.depth)] = {storage::HeldBlock(s), t.currentEntry};
  const int n = c - 1;
  storage::Block& node = storage::EditNode(s);
  storage::SetCount(node, n);
  storage::MoveEntries(node, g, t.currentEntry + 1, c - t.currentEntry,
                       t.currentEntry);
  if (!storage::WriteNode(s)) return false;
  // The entry is out of the file from here on, whatever the repair meets.
  storage::AddToKeyCount(s, -1);
  if (underflows) {
    do {
      if (!RepairUnderflow(t)) return false;
    } while (t.lastStatus == kTrue);
  }
  return true;
}

}  // namespace karvo::btree
