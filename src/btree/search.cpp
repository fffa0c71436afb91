// SearchKey, the two moves and the moves of the positioning exports.
#include <cstring>

#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Fault;
using storage::Refuse;

bool TooDeep(TreeState& t) {
  return Refuse(t.store, Fault::kDamaged, "tree deeper than the path stack");
}

// Child j of the held node, where a child index past the node's count (a
// slot left behind by a deletion) has no subtree: its bytes are stale.
int32_t ChildBelow(const storage::BlockStore& s, int j) {
  return j <= storage::NodeCount(s) ? storage::ChildAt(s, j) : 0;
}

// Loads the current node and checks that the position fits it: an entry or
// slot 1 to n + 1. A position from before the file was changed elsewhere can
// fail this; it is never followed blindly.
bool LoadCurrent(TreeState& t) {
  if (!storage::LoadNode(t.store, storage::HeldBlock(t.store))) return false;
  if (t.currentEntry < 1 || t.currentEntry > storage::NodeCount(t.store) + 1)
    return Refuse(t.store, Fault::kDamaged, "position does not fit its node");
  return true;
}

}  // namespace

Key FitKeyBytes(const storage::Geometry& geometry, const void* bytes, size_t length) {
  Key key;
  key.length = geometry.keyLength;
  const size_t wanted = static_cast<size_t>(geometry.keyLength);
  const size_t have = length < wanted ? length : wanted;
  if (have > 0) std::memcpy(key.bytes.data(), bytes, have);
  std::memset(key.bytes.data() + have, ' ', wanted - have);
  return key;
}

Key FitKey(const storage::Geometry& geometry, const char* text) {
  return FitKeyBytes(geometry, text, ::strnlen(text, static_cast<size_t>(geometry.keyLength)));
}

bool LoadLevel(TreeState& t) {
  const PathLevel& level = t.pathStack[static_cast<size_t>(t.depth)];
  t.currentEntry = static_cast<int16_t>(level.index);
  return storage::LoadNode(t.store, level.node);
}

bool SearchKey(TreeState& t, const Key& key, SearchMode mode) {
  storage::BlockStore& s = t.store;
  t.lastStatus = kFalse;
  t.depth = 1;
  int32_t node = storage::RootNode(s);
  for (;;) {
    if (!storage::LoadNode(s, node)) return false;
    const storage::NodeSlot slot = storage::SearchNode(
        storage::HeldNode(s), s.geometry, key.View(), mode == SearchMode::SlotAfterEqual);
    const int lo = slot.index;
    t.currentEntry = static_cast<int16_t>(lo);
    t.pathStack[static_cast<size_t>(t.depth)] = {node, lo};
    const int32_t child = storage::ChildAt(s, lo - 1);
    if (slot.equal) {
      t.lastStatus = kTrue;
      if (child == 0) return true;
    }
    if (child == 0) break;
    // An equal entry in an inner node does not stop the descent: earlier
    // entries with the same key may stand to its left.
    if (t.depth >= kMaxDepth) return TooDeep(t);
    node = child;
    ++t.depth;
  }
  if (t.lastStatus == kTrue) return StepForward(t, StepMode::DescendSettle);
  if (mode == SearchMode::FindOrNext) {
    if (!StepForward(t, StepMode::Settle)) return false;
    t.lastStatus = kFalse;
  }
  return true;
}

bool StepForward(TreeState& t, StepMode mode) {
  storage::BlockStore& s = t.store;
  // The common step of a scan, to the next entry of the leaf held: what the
  // full path below does when the position is on an entry before the node's
  // last and no subtree stands right of it.
  if (mode == StepMode::Advance && t.depth >= 1 && storage::HeldBlock(s) == s.cachedNode &&
      s.cachedNode != 0 && t.currentEntry >= 1 && t.currentEntry < storage::NodeCount(s) &&
      ChildBelow(s, t.currentEntry) == 0) {
    ++t.currentEntry;
    t.lastStatus = kTrue;
    return true;
  }
  int32_t node = storage::HeldBlock(s);
  if (mode == StepMode::Advance) {
    if (t.depth == 0) {
      node = storage::RootNode(s);
      t.depth = 1;
      t.currentEntry = 1;
    } else {
      if (!LoadCurrent(t)) return false;
      ++t.currentEntry;
    }
  }
  if (!storage::LoadNode(s, node)) return false;
  if (mode != StepMode::Settle) {
    // Descend to the leftmost leaf below the child left of currentEntry.
    int32_t child = ChildBelow(s, t.currentEntry - 1);
    while (child != 0) {
      t.pathStack[static_cast<size_t>(t.depth)] = {node, t.currentEntry};
      if (t.depth >= kMaxDepth) return TooDeep(t);
      node = child;
      ++t.depth;
      t.currentEntry = 1;
      if (!storage::LoadNode(s, node)) return false;
      child = storage::ChildAt(s, 0);
    }
  }
  // Climb until the index names an entry of its node.
  for (;;) {
    if (t.currentEntry <= storage::NodeCount(s)) {
      t.lastStatus = kTrue;
      return true;
    }
    if (t.depth == 1) {
      t.depth = 0;
      t.lastStatus = kFalse;
      return true;
    }
    --t.depth;
    if (!LoadLevel(t)) return false;
  }
}

bool StepBackward(TreeState& t) {
  storage::BlockStore& s = t.store;
  // The common step of a backward scan, to the entry before in the leaf
  // held: what the full path below does there, the path's level included.
  if (t.depth >= 1 && storage::HeldBlock(s) == s.cachedNode && s.cachedNode != 0 &&
      t.currentEntry >= 2 && t.currentEntry <= storage::NodeCount(s) + 1 &&
      ChildBelow(s, t.currentEntry - 1) == 0) {
    t.pathStack[static_cast<size_t>(t.depth)] = {s.cachedNode, t.currentEntry};
    --t.currentEntry;
    t.lastStatus = kTrue;
    return true;
  }
  bool enter;
  int32_t node = storage::HeldBlock(s);
  if (t.depth == 0) {
    node = storage::RootNode(s);
    enter = true;
  } else {
    // With a multi-block store the current node need not be the one held, so
    // it is loaded; nothing is read when it is.
    if (!LoadCurrent(t)) return false;
    enter = false;
  }
  // Descend to the rightmost leaf below the child left of currentEntry.
  for (;;) {
    if (enter) {
      if (t.depth >= kMaxDepth) return TooDeep(t);
      ++t.depth;
      if (!storage::LoadNode(s, node)) return false;
      t.currentEntry = static_cast<int16_t>(storage::NodeCount(s) + 1);
    }
    t.pathStack[static_cast<size_t>(t.depth)] = {node, t.currentEntry};
    const int32_t child = ChildBelow(s, t.currentEntry - 1);
    if (child <= 0) break;
    node = child;
    enter = true;
  }
  // Climb until there is an entry left of the index.
  for (;;) {
    // A level recorded before its node lost an entry to a merge may lie past
    // the node's last child; the path then came from that last child.
    const int n = storage::NodeCount(s);
    if (t.currentEntry > n + 1) t.currentEntry = static_cast<int16_t>(n + 1);
    if (t.currentEntry > 1) {
      --t.currentEntry;
      t.lastStatus = kTrue;
      return true;
    }
    if (t.depth == 1) {
      t.lastStatus = kFalse;
      t.depth = 0;
      return true;
    }
    --t.depth;
    if (!LoadLevel(t)) return false;
  }
}

bool FindKey(TreeState& t, const Key& key, int32_t& record) {
  record = -1;
  if (!SearchKey(t, key, SearchMode::FindOrNext)) return false;
  if (t.lastStatus == kTrue) record = storage::RecordAt(t.store, t.currentEntry);
  return true;
}

int64_t WalkLimit(const storage::BlockStore& s) {
  return (s.fileLength / storage::kBlockSize) * s.geometry.MaxEntries() + 1;
}

bool MoveFirst(TreeState& t) {
  t.depth = 0;
  return StepForward(t, StepMode::Advance);
}

bool MoveLast(TreeState& t) {
  t.depth = 0;
  return StepBackward(t);
}

bool MoveNext(TreeState& t) { return StepForward(t, StepMode::Advance); }

bool MovePrevious(TreeState& t) { return StepBackward(t); }

bool MoveNextKey(TreeState& t, const Key& key) {
  if (!SearchKey(t, key, SearchMode::FindOrNext)) return false;
  for (int64_t steps = 0; t.depth >= 1; ++steps) {
    if (storage::CompareKeys(storage::KeyAt(t.store, t.currentEntry), key.View()) > 0)
      return true;
    if (steps > WalkLimit(t.store))
      return Refuse(t.store, Fault::kDamaged, "walk over equal keys does not end");
    if (!StepForward(t, StepMode::Advance)) return false;
  }
  return true;
}

bool MovePreviousKey(TreeState& t, const Key& key) {
  if (!SearchKey(t, key, SearchMode::FindOrNext)) return false;
  return StepBackward(t);
}

}  // namespace karvo::btree
