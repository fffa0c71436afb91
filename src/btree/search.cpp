// SearchKey, the two moves and the moves of the positioning exports.
#include <cstring>

#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Refuse;

Status TooDeep(const TreeState& t) {
  return Refuse(Fault::kDamaged, "tree deeper than the path stack", t.current.block);
}

// Child j of node `v`, where a child index past the node's count (a slot
// left behind by a deletion) has no subtree: its bytes are stale.
int32_t ChildBelow(const storage::BlockStore& s, const NodeView& v, int j) {
  return j <= storage::NodeCount(v) ? storage::ChildAt(s, v, j) : 0;
}

// Loads node n as the current node.
Status LoadCurrentNode(TreeState& t, int32_t n) { return storage::LoadNode(t.store, n, t.current); }

// Makes the current node's view hold and checks that the position fits it:
// an entry or slot 1 to n + 1. A position from before the file was changed
// elsewhere can fail this; it is never followed blindly.
Status LoadCurrent(TreeState& t) {
  if (const Status loaded = storage::RefreshNode(t.store, t.current); loaded.failed())
    return loaded;
  if (t.currentEntry < 1 || t.currentEntry > storage::NodeCount(t.current) + 1)
    return Refuse(Fault::kDamaged, "position does not fit its node", t.current.block);
  return Status::Yes();
}

// Whether slot i of the node `v` is where bisection places `key`: the
// entry before it (if any) is smaller than the key and the entry at it (if
// any) is not, equal entries counting as smaller with afterEqual. In a node
// whose keys are in order only one slot is. `equal`: entry i holds the key.
bool IsSlotOf(const storage::BlockStore& s, const NodeView& v, int i, const Key& key,
              bool afterEqual, bool& equal) {
  const int n = storage::NodeCount(v);
  equal = false;
  if (i < 1 || i > n + 1) return false;
  if (i >= 2) {
    const int c = storage::CompareKeys(key.View(), storage::KeyAt(s, v, i - 1));
    if (c < 0 || (c == 0 && !afterEqual)) return false;
  }
  if (i <= n) {
    const int c = storage::CompareKeys(key.View(), storage::KeyAt(s, v, i));
    if (c > 0 || (c == 0 && afterEqual)) return false;
    equal = c == 0;
  }
  return true;
}

// Whether the search for `key` can start at the node of the position,
// skipping the bisection of every level above it: the path stack still
// leads from the root to that node (each level's child is the next level's
// node) and each level's slot is the key's (IsSlotOf) with no equal entry,
// so that bisecting the levels would choose the same slots. The levels are
// loaded root first, as the descent loads them. A search for a key next to
// the last one (a run of ascending insertions) compares two entries per
// level instead of bisecting each node. An equal entry above, or any load
// that fails, sends the search down from the root.
bool StartsAtPosition(TreeState& t, const Key& key, bool afterEqual) {
  storage::BlockStore& s = t.store;
  if (t.depth < 2 || t.pathStack[1].node != storage::RootNode(s)) return false;
  for (int level = 1; level < t.depth; ++level) {
    const PathLevel& l = t.pathStack[static_cast<size_t>(level)];
    NodeView v;
    if (storage::LoadNode(s, l.node, v).failed()) return false;
    const int32_t next =
        level + 1 < t.depth ? t.pathStack[static_cast<size_t>(level) + 1].node : t.current.block;
    bool equal = false;
    if (!IsSlotOf(s, v, l.index, key, afterEqual, equal) || equal || next == 0 ||
        storage::ChildAt(s, v, l.index - 1) != next)
      return false;
  }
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

Status LoadLevel(TreeState& t) {
  const PathLevel& level = t.pathStack[static_cast<size_t>(t.depth)];
  t.currentEntry = static_cast<int16_t>(level.index);
  return LoadCurrentNode(t, level.node);
}

Status SearchKey(TreeState& t, const Key& key, SearchMode mode) {
  storage::BlockStore& s = t.store;
  const storage::Geometry& g = storage::GeometryOf(s);
  const bool afterEqual = mode == SearchMode::SlotAfterEqual;
  bool found = false;
  int32_t node = 0;
  // Started at the position's node, the slot just after the position is
  // tried first: where the next of a run of ascending keys goes.
  int hint = 0;
  if (t.searchAtPosition && StartsAtPosition(t, key, afterEqual)) {
    node = t.current.block;
    hint = t.currentEntry + 1;
  } else {
    t.depth = 1;
    node = storage::RootNode(s);
  }
  for (;;) {
    if (const Status loaded = LoadCurrentNode(t, node); loaded.failed()) return loaded;
    storage::NodeSlot slot{hint, false};
    if (hint == 0 || !IsSlotOf(s, t.current, hint, key, afterEqual, slot.equal))
      slot = storage::SearchNode(*t.current.bytes, g, key.View(), afterEqual);
    hint = 0;
    const int lo = slot.index;
    t.currentEntry = static_cast<int16_t>(lo);
    t.pathStack[static_cast<size_t>(t.depth)] = {node, lo};
    const int32_t child = storage::ChildAt(s, t.current, lo - 1);
    t.searchAtPosition = child == 0 && lo > storage::NodeCount(t.current);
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
  NodeView& v = t.current;
  // The common step of a scan, to the next entry of the current leaf: what
  // the full path below does when the position is on an entry before the
  // node's last and no subtree stands right of it.
  if (mode == StepMode::Advance && t.depth >= 1 && storage::Holds(s, v) && t.currentEntry >= 1 &&
      t.currentEntry < storage::NodeCount(v) && ChildBelow(s, v, t.currentEntry) == 0) {
    ++t.currentEntry;
    return Status::Yes();
  }
  if (mode == StepMode::Advance) {
    if (t.depth == 0) {
      t.depth = 1;
      t.currentEntry = 1;
      if (const Status loaded = LoadCurrentNode(t, storage::RootNode(s)); loaded.failed())
        return loaded;
    } else {
      if (const Status current = LoadCurrent(t); current.failed()) return current;
      ++t.currentEntry;
    }
  } else if (const Status current = storage::RefreshNode(s, v); current.failed()) {
    return current;
  }
  if (mode != StepMode::Settle) {
    // Descend to the leftmost leaf below the child left of currentEntry.
    int32_t child = ChildBelow(s, v, t.currentEntry - 1);
    while (child != 0) {
      t.pathStack[static_cast<size_t>(t.depth)] = {v.block, t.currentEntry};
      if (t.depth >= kMaxDepth) return TooDeep(t);
      ++t.depth;
      t.currentEntry = 1;
      if (const Status loaded = LoadCurrentNode(t, child); loaded.failed()) return loaded;
      child = storage::ChildAt(s, v, 0);
    }
  }
  // Climb until the index names an entry of its node.
  for (;;) {
    if (t.currentEntry <= storage::NodeCount(v)) return Status::Yes();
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
  NodeView& v = t.current;
  // The common step of a backward scan, to the entry before in the current
  // leaf: what the full path below does there, the path's level included.
  if (t.depth >= 1 && storage::Holds(s, v) && t.currentEntry >= 2 &&
      t.currentEntry <= storage::NodeCount(v) + 1 && ChildBelow(s, v, t.currentEntry - 1) == 0) {
    t.pathStack[static_cast<size_t>(t.depth)] = {v.block, t.currentEntry};
    --t.currentEntry;
    return Status::Yes();
  }
  bool enter;
  int32_t node = 0;
  if (t.depth == 0) {
    node = storage::RootNode(s);
    enter = true;
  } else {
    if (const Status current = LoadCurrent(t); current.failed()) return current;
    enter = false;
  }
  // Descend to the rightmost leaf below the child left of currentEntry.
  for (;;) {
    if (enter) {
      if (t.depth >= kMaxDepth) return TooDeep(t);
      ++t.depth;
      if (const Status loaded = LoadCurrentNode(t, node); loaded.failed()) return loaded;
      t.currentEntry = static_cast<int16_t>(storage::NodeCount(v) + 1);
    }
    t.pathStack[static_cast<size_t>(t.depth)] = {v.block, t.currentEntry};
    const int32_t child = ChildBelow(s, v, t.currentEntry - 1);
    if (child <= 0) break;
    node = child;
    enter = true;
  }
  // Climb until there is an entry left of the index.
  for (;;) {
    // A level recorded before its node lost an entry to a merge may lie past
    // the node's last child; the path then came from that last child.
    const int n = storage::NodeCount(v);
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
  if (searched.yes()) record = CurrentRecord(t);
  return searched;
}

int64_t WalkLimit(const storage::BlockStore& s) {
  return (storage::FileLengthOf(s) / storage::kBlockSize) * storage::GeometryOf(s).MaxEntries() + 1;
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
  const Status walked = WalkEqualKeys(t, key, [](const TreeState&) { return false; });
  if (walked.failed()) return walked;
  return t.depth >= 1 ? Status::Yes() : Status::No();
}

Status MoveBeforeKey(TreeState& t, const Key& key) {
  if (const Status searched = SearchKey(t, key, SearchMode::FindOrNext); searched.failed())
    return searched;
  return StepBackward(t);
}

}  // namespace karvo::btree
