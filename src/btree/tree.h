// The B-tree engine: the current position with its PathStack, the descent
// SearchKey, the moves StepForward and StepBackward, insertion with splits,
// deletion with underflow repair. All of it works on one TreeState and the
// single NodeBuffer of its block store.
//
// Every procedure returns true when it ran to its end, with its outcome
// (found / not found, added / refused) in lastStatus; false when the block
// store refused a block or the file failed (store.fault says which), in which
// case the export ends with its failure result and nothing more is written.
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "storage/block_store.h"

namespace karvo::btree {

using storage::kFalse;
using storage::kTrue;

// Levels of the PathStack; a sound tree of at most 2^21 blocks is at most
// 21 levels high.
inline constexpr int16_t kMaxDepth = 100;

// One level of the path from the root: the node, and the index i such that
// the path goes on into child i - 1 (at the current node: the current entry
// or slot).
struct PathLevel {
  int32_t node = 0;
  int32_t index = 0;
};
// Level 0 is never used; levels 1 to kMaxDepth serve.
using PathStack = std::array<PathLevel, kMaxDepth + 1>;

enum class SearchMode : int16_t {
  FindOrNext = 0,       // equal counts as not smaller; a miss lands on the next key
  FindOrSlot = 1,       // equal counts as not smaller; a miss stops at the leaf slot
  SlotAfterEqual = -1,  // equal counts as smaller; stops at the slot after equals
};

enum class StepMode : int16_t {
  Advance = 1,        // from the entry after the current one (or the first)
  DescendSettle = 2,  // from the current slot, descending first
  Settle = 3,         // from the current slot, climbing only
};

// A key fitted to the index's key length. Only its first `length` bytes are
// ever set or read: a lookup does not clear the rest.
struct Key {
  std::array<uint8_t, storage::kMaxKeyLength> bytes;
  int length = 0;
  std::span<const uint8_t> View() const {
    return {bytes.data(), static_cast<size_t>(length)};
  }
};

// A node's new image, built before it is written over its block.
// Not initialised by default: a split holds room for a hundred of them and
// sets only the ones it uses.
struct NodeImage {
  int32_t block;
  storage::Block image;
};

inline NodeImage HeldImage(const storage::BlockStore& s) {
  return {storage::HeldBlock(s), storage::HeldNode(s)};
}

inline bool WriteNodeImage(storage::BlockStore& s, const NodeImage& n) {
  return storage::HoldNodeImage(s, n.block, n.image) && storage::WriteNode(s);
}

struct TreeState {
  storage::BlockStore store;
  int16_t lastStatus = kFalse;
  // The current position: depth (0 = none, 1 = root level), the node in
  // storage::HeldBlock(store), and currentEntry within it.
  int16_t depth = 0;
  int16_t currentEntry = 0;
  PathStack pathStack{};
};

// Runs `body`, one change of the index, as a whole: its writes reach the file
// together when it ends, or none of them do (see CommitChange).
template <typename Body>
bool AsOneChange(storage::BlockStore& s, Body body) {
  storage::BeginChange(s);
  if (!body()) {
    storage::AbortChange(s);
    return false;
  }
  return storage::CommitChange(s);
}

// Key bytes fitted to the key length: padded with blanks or cut.
Key FitKeyBytes(const storage::Geometry& geometry, const void* bytes, size_t length);

// Caller text up to its zero byte, fitted as FitKeyBytes does.
// REQUIRES: text is not null.
Key FitKey(const storage::Geometry& geometry, const char* text);

// ---- search and moves -----------------------------------------------------
[[nodiscard]] bool SearchKey(TreeState& t, const Key& key, SearchMode mode);
[[nodiscard]] bool StepForward(TreeState& t, StepMode mode);
[[nodiscard]] bool StepBackward(TreeState& t);
// Loads the node of PathStack level depth; currentEntry := its index.
[[nodiscard]] bool LoadLevel(TreeState& t);

// ---- operations behind the exports (lastStatus carries the outcome) -------
// Exact search; record is the found entry's record number, else -1.
[[nodiscard]] bool FindKey(TreeState& t, const Key& key, int32_t& record);
[[nodiscard]] bool AddKey(TreeState& t, const Key& key, int32_t recordNumber);
[[nodiscard]] bool DeleteKey(TreeState& t, const Key& key, int32_t recordNumber);

// The moves of the six positioning exports; afterwards depth >= 1 means the
// position is on the entry to report.
[[nodiscard]] bool MoveFirst(TreeState& t);
[[nodiscard]] bool MoveLast(TreeState& t);
[[nodiscard]] bool MoveNext(TreeState& t);
[[nodiscard]] bool MovePrevious(TreeState& t);
[[nodiscard]] bool MoveNextKey(TreeState& t, const Key& key);
[[nodiscard]] bool MovePreviousKey(TreeState& t, const Key& key);

// ---- internal steps shared between the engine's files ---------------------
[[nodiscard]] bool InsertEntry(TreeState& t, const Key& key,
                               std::span<const uint8_t> recordBytes);
[[nodiscard]] bool RemoveEntry(TreeState& t);
[[nodiscard]] bool RepairUnderflow(TreeState& t);
// Reads, without writing anything, every level the repair of the held leaf
// (about to lose an entry and fall below order) will touch, and checks the
// fill rules there; leaves the leaf held again.
[[nodiscard]] bool CheckRepairPath(TreeState& t);

// Upper bound on the entries a walk can meet in a sound file of this length;
// a walk that goes on longer is going round a damaged structure.
int64_t WalkLimit(const storage::BlockStore& s);

}  // namespace karvo::btree
