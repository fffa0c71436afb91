// The B-tree engine: the current position with its PathStack, the descent
// SearchKey, the moves StepForward and StepBackward, insertion with splits,
// deletion with underflow repair. All of it works on one TreeState: the
// position is the current node's view and the path above it; every other
// node a procedure reads is a view it loads, and every change is built in a
// NodeImage and written by block.
//
// Every procedure returns a Status: when it ran to its end, its outcome
// (found / not found, added / refused); when the block store refused a block
// or the file failed, that fault, and the export ends with its failure
// result and nothing more is written.
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/block_store.h"

namespace karvo::btree {

using storage::Fault;
using storage::kFalse;
using storage::kMaxDepth;
using storage::kTrue;
using storage::Status;

// One level of the path from the root: the node, and the index i such that
// the path goes on into child i - 1 (at the current node: the current entry
// or slot).
struct PathLevel {
  int32_t node = 0;
  int32_t index = 0;
};
// Level 0 is never used; levels 1 to kMaxDepth serve.
using PathStack = std::array<PathLevel, kMaxDepth + 1>;

enum class SearchMode : uint8_t {
  FindOrNext,      // equal counts as not smaller; a miss lands on the next key
  FindOrSlot,      // equal counts as not smaller; a miss stops at the leaf slot
  SlotAfterEqual,  // equal counts as smaller; stops at the slot after equals
};

enum class StepMode : uint8_t {
  Advance,        // from the entry after the current one (or the first)
  DescendSettle,  // from the current slot, descending first
  Settle,         // from the current slot, climbing only
};

// A key fitted to the index's key length. Only its first `length` bytes are
// ever set or read: a lookup does not clear the rest.
struct Key {
  std::array<uint8_t, storage::kMaxKeyLength> bytes;
  int length = 0;
  std::span<const uint8_t> View() const { return {bytes.data(), static_cast<size_t>(length)}; }
};

// The key and record bytes of one entry, copied out of a node.
using KeyRecord = std::array<uint8_t, storage::kMaxKeyLength + storage::kRecordLength>;

using storage::NodeImage;
using storage::NodeView;

// Entry i of the node `v` shows. REQUIRES: 1 <= i <= its count.
inline KeyRecord CopyKeyRecord(const storage::BlockStore& s, const NodeView& v, int i) {
  KeyRecord copy{};
  const auto bytes = storage::KeyRecordOf(*v.bytes, storage::GeometryOf(s), i);
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return copy;
}

// The node `v` shows, as the start of its new image.
inline NodeImage ImageOf(const NodeView& v) { return {v.block, *v.bytes}; }

// ---- places kept across a change --------------------------------------------
// Entry `index` of node `block`. Entries with the same key and record are
// told apart only by where they stand, so a place that must outlast a change
// is moved by the change itself, step by step, along with its entry.
struct EntryRef {
  int32_t block = 0;  // 0: no entry; kPendingBlock: the entry a split sends up
  int32_t index = 0;
  bool operator==(const EntryRef&) const = default;
};
inline constexpr int32_t kPendingBlock = -1;

// Where a place stands relative to its entry: on it, in the gap just before
// or just after it, or (kEmpty, no entry) in an index with no entries.
enum class PlaceSide : uint8_t { kOn, kBefore, kAfter, kEmpty };

struct TrackedPlace {
  PlaceSide side = PlaceSide::kOn;
  EntryRef ref;
};

// What a change reports to the holders of places: the places moved with
// their entries (one on a removed entry, or next to it, goes to the gap it
// leaves), and what a holder needs to find paths to the nodes afterwards.
struct Tracking {
  std::vector<TrackedPlace> places;
  // An insertion: the entries that stood just before and just after the
  // slot the new entry took, as places before the change.
  EntryRef insertedAfter;
  EntryRef insertedBefore;
  // (child, parent) pairs of the path the change worked on, as they stood
  // before it, and the nodes whose children it set, whose child fields are
  // the truth afterwards.
  std::vector<std::pair<int32_t, int32_t>> links;
  std::vector<int32_t> relinked;
  // Set once the change went through: the places then hold for the index as
  // it now stands. A change that failed was rolled back and moved nothing.
  bool kept = false;
};

// Makes `t` as a new Tracking is, keeping the memory of its vectors for the
// next change.
inline void ResetForNextChange(Tracking& t) {
  std::vector<TrackedPlace> places = std::move(t.places);
  std::vector<std::pair<int32_t, int32_t>> links = std::move(t.links);
  std::vector<int32_t> relinked = std::move(t.relinked);
  places.clear();
  links.clear();
  relinked.clear();
  t = Tracking{};
  t.places = std::move(places);
  t.links = std::move(links);
  t.relinked = std::move(relinked);
}

struct TreeState {
  storage::BlockStore store;
  // The current position: depth (0 = none, 1 = root level), the current
  // node (`current`, whose block names it even when the view no longer
  // holds) and currentEntry within it; pathStack levels 1 to depth - 1 are
  // the path above it.
  int16_t depth = 0;
  int16_t currentEntry = 0;
  NodeView current;
  PathStack pathStack{};
  // Set for a change whose places must be kept; null otherwise.
  Tracking* tracking = nullptr;
  // The last search ended past the last entry of its leaf, as each of a
  // run of ascending keys does: the next search first tries to start at the
  // position's node. Only a guess of where the next search goes; the path is
  // checked before it is taken.
  bool searchAtPosition = false;
};

// A path to node `current` at level `depth` as (child, parent) pairs, to
// `visit`: the levels above the current one name their nodes.
template <typename Visit>
void VisitPathLinks(const PathStack& path, int depth, int32_t current, Visit visit) {
  for (size_t level = 1; level + 1 < static_cast<size_t>(depth); ++level)
    visit(path[level + 1].node, path[level].node);
  if (depth >= 2) visit(current, path[static_cast<size_t>(depth - 1)].node);
}

// Runs `body`, one change of the index, as a whole: its writes reach the file
// together when it ends, or none of them do (see CommitChange). The outcome
// is the body's, once the commit succeeded.
template <typename Body>
Status AsOneChange(storage::BlockStore& s, Body body) {
  storage::BeginChange(s);
  const Status done = body();
  if (done.failed()) {
    storage::AbortChange(s);
    return done;
  }
  if (const Status committed = storage::CommitChange(s); committed.failed()) return committed;
  return done;
}

// Key bytes fitted to the key length: padded with blanks or cut.
Key FitKeyBytes(const storage::Geometry& geometry, const void* bytes, size_t length);

// Caller text up to its zero byte, fitted as FitKeyBytes does.
// REQUIRES: text is not null.
Key FitKey(const storage::Geometry& geometry, const char* text);

// ---- search and moves -----------------------------------------------------
// Yes: the key was found (FindOrNext and FindOrSlot: the position is on its
// first entry).
[[nodiscard]] Status SearchKey(TreeState& t, const Key& key, SearchMode mode);
// Yes: the position is on an entry; No: it passed the end (depth 0).
[[nodiscard]] Status StepForward(TreeState& t, StepMode mode);
[[nodiscard]] Status StepBackward(TreeState& t);
// Loads the node of PathStack level depth as the current node;
// currentEntry := its index.
[[nodiscard]] Status LoadLevel(TreeState& t);

// The entry at the position. REQUIRES: depth >= 1, the current node's view
// holds (as after any move that landed).
inline std::span<const uint8_t> CurrentKey(const TreeState& t) {
  return storage::KeyAt(t.store, t.current, t.currentEntry);
}
inline int32_t CurrentRecord(const TreeState& t) {
  return storage::RecordAt(t.store, t.current, t.currentEntry);
}

// Upper bound on the entries a walk can meet in a sound file of this length;
// a walk that goes on longer is going round a damaged structure.
int64_t WalkLimit(const storage::BlockStore& s);

// The walk over the entries with one key: from the first entry not smaller
// than `key`, steps forward until `wanted` takes an entry with the key (Yes,
// the position on it) or an entry with a greater key or the end comes (No,
// the position on that entry, or depth 0). Entries with a smaller key, which
// only a damaged tree holds there, are stepped over.
template <typename Wanted>
[[nodiscard]] Status WalkEqualKeys(TreeState& t, const Key& key, Wanted wanted) {
  if (const Status searched = SearchKey(t, key, SearchMode::FindOrNext); searched.failed())
    return searched;
  for (int64_t steps = 0; t.depth >= 1; ++steps) {
    const int order = storage::CompareKeys(CurrentKey(t), key.View());
    if (order > 0) return Status::No();
    if (order == 0 && wanted(t)) return Status::Yes();
    if (steps > WalkLimit(t.store))
      return storage::Refuse(Fault::kDamaged, "walk over equal keys does not end", t.current.block);
    if (const Status stepped = StepForward(t, StepMode::Advance); stepped.failed()) return stepped;
  }
  return Status::No();
}

// ---- operations behind the exports ------------------------------------------
// Exact search; Yes with record the found entry's record number, else -1.
[[nodiscard]] Status FindEntry(TreeState& t, const Key& key, int32_t& record);
// Yes: added; No: refused, the key being present in an index of unique keys.
[[nodiscard]] Status AddEntry(TreeState& t, const Key& key, int32_t recordNumber);
// Yes: deleted; No: no entry with the key and the record number.
[[nodiscard]] Status DeleteEntry(TreeState& t, const Key& key, int32_t recordNumber);

// Removes the entry at the position, as one change. Yes: removed.
// REQUIRES: the position is on an entry, with its path.
[[nodiscard]] Status DeleteCurrent(TreeState& t);

// The moves of the six positioning exports; afterwards depth >= 1 means the
// position is on the entry to report.
[[nodiscard]] Status MoveToFirst(TreeState& t);
[[nodiscard]] Status MoveToLast(TreeState& t);
[[nodiscard]] Status MoveToNext(TreeState& t);
[[nodiscard]] Status MoveToPrevious(TreeState& t);
// To the first entry whose key is greater than `key`.
[[nodiscard]] Status MoveAfterKey(TreeState& t, const Key& key);
// To the last entry whose key is smaller than `key`.
[[nodiscard]] Status MoveBeforeKey(TreeState& t, const Key& key);

// ---- internal steps shared between the engine's files ---------------------
[[nodiscard]] Status InsertEntry(TreeState& t, const Key& key,
                                 std::span<const uint8_t> recordBytes);
[[nodiscard]] Status RemoveEntry(TreeState& t);
// Repairs the short current node, one level; goesUp tells whether that left
// its parent short, then the current node.
[[nodiscard]] Status RepairUnderflow(TreeState& t, bool& goesUp);
// Reads, without writing anything, every level the repair of the current
// leaf (about to lose an entry and fall below order) will touch, and checks
// the fill rules there.
[[nodiscard]] Status CheckRepairPath(TreeState& t);

// ---- keeping tracked places (no-ops while t.tracking is null) --------------
// Before an insertion at the current leaf's slot currentEntry: its
// neighbours and its path.
[[nodiscard]] Status TrackInsertion(TreeState& t);
// The pending entry goes into node `block` at index p, entries p.. move up.
void TrackPlace(TreeState& t, int32_t block, int p);
// The full node `own` splits around the pending entry at p (see Split).
void TrackSplit(TreeState& t, int32_t own, int32_t fresh, int p, bool keepLeft);
// Before a removal at the position (an inner entry already replaced by the
// current leaf's entry currentEntry when `replaced` names it): places on the
// removed entry `removed` move to the gap it leaves.
[[nodiscard]] Status TrackRemovalStart(TreeState& t, EntryRef removed);
// Entry c of `leaf` leaves it, or moves to `replaced` when that names an entry.
void TrackRemoval(TreeState& t, int32_t leaf, int c, EntryRef replaced);
// The three nodes of one repair step: the short node, its parent, the sibling.
struct RepairNodes {
  int32_t u = 0;
  int32_t p = 0;
  int32_t s = 0;
};
// The separator is the parent's entry i (n: its last, for the left
// sibling); the sibling has m entries and lends k.
void TrackBorrowFromRight(TreeState& t, RepairNodes r, int i, int k);
void TrackBorrowFromLeft(TreeState& t, RepairNodes r, int n, int m, int k);
void TrackMergeWithRight(TreeState& t, RepairNodes r, int i);
void TrackMergeWithLeft(TreeState& t, RepairNodes r, int n);

}  // namespace karvo::btree
