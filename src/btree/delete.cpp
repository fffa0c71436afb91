// Deletion: find the pair, replace an inner entry by its in-order successor,
// take the entry out of its leaf and repair the levels left too short.
#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Fault;
using storage::Refuse;

// Overwrites the inner entry at the position with the key and record of its
// in-order successor and leaves the position on that successor in its leaf.
bool ReplaceBySuccessor(TreeState& t) {
  storage::BlockStore& s = t.store;
  const storage::Geometry& g = s.geometry;
  const int32_t innerNode = s.requestedNode;
  const int16_t innerEntry = t.currentEntry;
  if (!StepForward(t, StepMode::Advance)) return false;
  if (t.lastStatus != kTrue)
    return Refuse(s, Fault::kDamaged, "inner entry without a successor");
  std::array<uint8_t, storage::kMaxKeyLength + storage::kRecordLength> successor{};
  const auto keyRecord = storage::KeyRecordOf(s.nodeBuffer, g, t.currentEntry);
  std::copy(keyRecord.begin(), keyRecord.end(), successor.begin());
  if (!StepBackward(t)) return false;
  if (t.lastStatus != kTrue || s.requestedNode != innerNode || t.currentEntry != innerEntry)
    return Refuse(s, Fault::kDamaged, "successor does not lead back to its inner entry");
  storage::SetKeyRecord(s.nodeBuffer, g, t.currentEntry, successor);
  if (!storage::WriteNode(s)) return false;
  if (!StepForward(t, StepMode::Advance)) return false;
  if (t.lastStatus != kTrue)
    return Refuse(s, Fault::kDamaged, "inner entry without a successor");
  return true;
}

}  // namespace

bool DeleteKey(TreeState& t, const Key& key, int32_t recordNumber) {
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

bool RemoveEntry(TreeState& t) {
  storage::BlockStore& s = t.store;
  const storage::Geometry& g = s.geometry;
  // Deletion records the level it works on, so that the repair finds the
  // leaf's place in its parent.
  t.pathStack[static_cast<size_t>(t.depth)] = {s.requestedNode, t.currentEntry};
  if (storage::ChildAt(s, t.currentEntry) > 0) {
    if (!ReplaceBySuccessor(t)) return false;
    t.pathStack[static_cast<size_t>(t.depth)] = {s.requestedNode, t.currentEntry};
    if (storage::ChildAt(s, t.currentEntry) > 0)
      return Refuse(s, Fault::kDamaged, "successor does not stand in a leaf");
  }
  const int c = storage::NodeCount(s);
  const int n = c - 1;
  const bool isRoot = s.requestedNode == storage::RootNode(s);
  // A leaf already below the fill rule cannot be repaired from entries that
  // are not there: refuse before anything is written.
  if (!isRoot && c < g.order)
    return Refuse(s, Fault::kDamaged, "leaf holds fewer than order entries");
  storage::SetCount(s.nodeBuffer, n);
  storage::MoveEntries(s.nodeBuffer, g, t.currentEntry + 1, c - t.currentEntry,
                       t.currentEntry);
  if (!storage::WriteNode(s)) return false;
  // The entry is out of the file from here on, whatever the repair meets.
  storage::AddToKeyCount(s, -1);
  if (!isRoot && n < g.order) {
    do {
      if (!RepairUnderflow(t)) return false;
    } while (t.lastStatus == kTrue);
  }
  return true;
}

}  // namespace karvo::btree
