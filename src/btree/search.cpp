// SearchKey, the two moves and the moves of the positioning exports.
#include <cstring>

#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Refuse;

Status TooDeep(const TreeState& t) {
  return Refuse(Fault::kDamaged, "tree deeper than the path stack", storage::HeldBlock(t.store));
}

// Child j of the held node, where a child index past the node's count (a
// slot left behind by a deletion) has no subtree: its bytes are stale.
int32_t ChildBelow(const storage::BlockStore& s, int j) {
  return j <= storage::NodeCount(s) ? storage::ChildAt(s, j) : 0;
}

// Loads the current node and checks that the position fits it: an entry or
// slot 1 to n + 1. A position from before the file was changed elsewhere can
// fail this; it is never followed blindly.
Status LoadCurrent(TreeState& t) {
  const int32_t node = storage::HeldBlock(t.store);
  if (const Status loaded = storage::LoadNode(t.store, node); loaded.failed()) return loaded;
  if (t.currentEntry < 1 || t.currentEntry > storage::NodeCount(t.store) + 1)
    return Refuse(Fault::kDamaged, "position does not fit its node", node);
  return Status::Yes();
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

Status LoadLevel(TreeState& t) {
  const PathLevel& level = t.pathStack[static_cast<size_t>(t.depth)];
  t.currentEntry = static_cast<int16_t>(level.index);
  return storage::LoadNode(t.store, level.node);
}

Status SearchKey(TreeState& t, const Key& key, SearchMode mode) {
  storage::BlockStore& s = t.store;
  bool found = false;
  t.depth = 1;
  int32_t node = storage::RootNode(s);
  for (;;) {
    if (const Status loaded = storage::LoadNode(s, node); loaded.failed()) return loaded;
    const storage::NodeSlot slot = storage::SearchNode(storage::HeldNode(s), s.geometry, key.View(),
                                                       mode == SearchMode::SlotAfterEqual);
    const int lo = slot.index;
    t.currentEntry = static_cast<int16_t>(lo);
    t.pathStack[static_cast<size_t>(t.depth)] = {node, lo};
    const int32_t child = storage::ChildAt(s, lo - 1);
    if (slot.equal) {
      found = true;
      if (child == 0) return Status::Yes();
    }
    if (child == 0) break;
    // An equal entry in an inner node does not stop the descent: earlier
    // entries with the same key may stand to its left.
    if (t.depth >= kMaxDepth) return TooDeep(t);
    node = child;
    ++t.depth;
  }
  if (found) return StepForward(t, StepMode::DescendSettle);
  if (mode == SearchMode::FindOrNext) {
    if (const Status settled = StepForward(t, StepMode::Settle); settled.failed()) return settled;
  }
  return Status::No();
}

Status StepForward(TreeState& t, StepMode mode) {
  storage::BlockStore& s = t.store;
  // The common step of a scan, to the next entry of the leaf held: what the
  // full path below does when the position is on an entry before the node's
  // last and no subtree stands right of it.
  if (mode == StepMode::Advance && t.depth >= 1 && storage::HeldBlock(s) == s.cachedNode &&
      s.cachedNode != 0 && t.currentEntry >= 1 && t.currentEntry < storage::NodeCount(s) &&
      ChildBelow(s, t.currentEntry) == 0) {
    ++t.currentEntry;
    return Status::Yes();
  }
  int32_t node = storage::HeldBlock(s);
  if (mode == StepMode::Advance) {
    if (t.depth == 0) {
      node = storage::RootNode(s);
      t.depth = 1;
      t.currentEntry = 1;
    } else {
      if (const Status current = LoadCurrent(t); current.failed()) return current;
      ++t.currentEntry;
    }
  }
  if (const Status loaded = storage::LoadNode(s, node); loaded.failed()) return loaded;
  if (mode != StepMode::Settle) {
    // Descend to the leftmost leaf below the child left of currentEntry.
    int32_t child = ChildBelow(s, t.currentEntry - 1);
    while (child != 0) {
      t.pathStack[static_cast<size_t>(t.depth)] = {node, t.currentEntry};
      if (t.depth >= kMaxDepth) return TooDeep(t);
      node = child;
      ++t.depth;
      t.currentEntry = 1;
      if (const Status loaded = storage::LoadNode(s, node); loaded.failed()) return loaded;
      child = storage::ChildAt(s, 0);
    }
  }
  // Climb until the index names an entry of its node.
  for (;;) {
    if (t.currentEntry <= storage::NodeCount(s)) return Status::Yes();
    if (t.depth == 1) {
      t.depth = 0;
      return Status::No();
    }
    --t.depth;
    if (const Status up = LoadLevel(t); up.failed()) return up;
  }
}

Status StepBackward(TreeState& t) {
  storage::BlockStore& s = t.store;
  // The common step of a backward scan, to the entry before in the leaf
  // held: what the full path below does there, the path's level included.
  if (t.depth >= 1 && storage::HeldBlock(s) == s.cachedNode && s.cachedNode != 0 &&
      t.currentEntry >= 2 && t.currentEntry <= storage::NodeCount(s) + 1 &&
      ChildBelow(s, t.currentEntry - 1) == 0) {
    t.pathStack[static_cast<size_t>(t.depth)] = {s.cachedNode, t.currentEntry};
    --t.currentEntry;
    return Status::Yes();
  }
  bool enter;
  int32_t node = storage::HeldBlock(s);
  if (t.depth == 0) {
    node = storage::RootNode(s);
    enter = true;
  } else {
    // With a multi-block store the current node need not be the one held, so
    // it is loaded; nothing is read when it is.
    if (const Status current = LoadCurrent(t); current.failed()) return current;
    enter = false;
  }
  // Descend to the rightmost leaf below the child left of currentEntry.
  for (;;) {
    if (enter) {
      if (t.depth >= kMaxDepth) return TooDeep(t);
      ++t.depth;
      if (const Status loaded = storage::LoadNode(s, node); loaded.failed()) return loaded;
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
      return Status::Yes();
    }
    if (t.depth == 1) {
      t.depth = 0;
      return Status::No();
    }
    --t.depth;
    if (const Status up = LoadLevel(t); up.failed()) return up;
  }
}

Status FindEntry(TreeState& t, const Key& key, int32_t& record) {
  record = -1;
  const Status searched = SearchKey(t, key, SearchMode::FindOrNext);
  if (searched.yes()) record = storage::RecordAt(t.store, t.currentEntry);
  return searched;
}

int64_t WalkLimit(const storage::BlockStore& s) {
  return (s.fileLength / storage::kBlockSize) * s.geometry.MaxEntries() + 1;
}

Status MoveToFirst(TreeState& t) {
  t.depth = 0;
  return StepForward(t, StepMode::Advance);
}

Status MoveToLast(TreeState& t) {
  t.depth = 0;
  return StepBackward(t);
}

Status MoveToNext(TreeState& t) { return StepForward(t, StepMode::Advance); }

Status MoveToPrevious(TreeState& t) { return StepBackward(t); }

Status MoveAfterKey(TreeState& t, const Key& key) {
  if (const Status searched = SearchKey(t, key, SearchMode::FindOrNext); searched.failed())
    return searched;
  for (int64_t steps = 0; t.depth >= 1; ++steps) {
    if (storage::CompareKeys(storage::KeyAt(t.store, t.currentEntry), key.View()) > 0)
      return Status::Yes();
    if (steps > WalkLimit(t.store))
      return Refuse(Fault::kDamaged, "walk over equal keys does not end",
                    storage::HeldBlock(t.store));
    if (const Status stepped = StepForward(t, StepMode::Advance); stepped.failed()) return stepped;
  }
  return Status::No();
}

Status MoveBeforeKey(TreeState& t, const Key& key) {
  if (const Status searched = SearchKey(t, key, SearchMode::FindOrNext); searched.failed())
    return searched;
  return StepBackward(t);
}

}  // namespace karvo::btree
