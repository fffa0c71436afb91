// Tracked places: each step of a change that moves entries between nodes
// moves the places on them the same way, all places of one step at once, so
// that a place names the same entry after the change as before it.
#include "btree/tree.h"

namespace karvo::btree {
namespace {

// Runs `move` on every place naming an entry.
template <typename Move>
void MovePlaces(TreeState& t, Move move) {
  if (t.tracking == nullptr) return;
  for (TrackedPlace& place : t.tracking->places)
    if (place.ref.block != 0) move(place.ref);
}

// Into room reserved before the change: a split cascade or a repair takes
// two blocks per level and one more at the top.
void Relinked(TreeState& t, int32_t block) {
  if (t.tracking != nullptr && t.tracking->relinked.size() < t.tracking->relinked.capacity())
    t.tracking->relinked.push_back(block);
}

// The links push into room reserved for them before the change.
void RecordPath(TreeState& t) {
  VisitPathLinks(t.pathStack, t.depth, t.current.block, [&](int32_t child, int32_t parent) {
    if (t.tracking->links.size() < t.tracking->links.capacity())
      t.tracking->links.emplace_back(child, parent);
  });
}

// The entry just before slot `slot` of the current leaf: in the leaf, or the
// entry of the nearest level above whose path does not come from its first
// child. None before the first entry.
EntryRef EntryBeforeSlot(const TreeState& t, int slot) {
  if (slot >= 2) return {t.current.block, slot - 1};
  for (int level = t.depth - 1; level >= 1; --level) {
    const PathLevel& l = t.pathStack[static_cast<size_t>(level)];
    if (l.index >= 2) return {l.node, l.index - 1};
  }
  return {};
}

// The entry at slot `slot` of the current leaf or, past its last, the entry
// of the nearest level above whose path does not come from its last child.
Status EntryAtSlot(TreeState& t, int slot, EntryRef& out) {
  storage::BlockStore& s = t.store;
  out = {};
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  if (slot <= storage::NodeCount(t.current)) {
    out = {t.current.block, slot};
    return Status::Yes();
  }
  for (int level = t.depth - 1; level >= 1; --level) {
    const PathLevel& l = t.pathStack[static_cast<size_t>(level)];
    NodeView above;
    if (const Status loaded = storage::LoadNode(s, l.node, above); loaded.failed()) return loaded;
    if (l.index <= storage::NodeCount(above)) {
      out = {l.node, l.index};
      break;
    }
  }
  return Status::Yes();
}

}  // namespace

Status TrackInsertion(TreeState& t) {
  if (t.tracking == nullptr) return Status::Yes();
  RecordPath(t);
  t.tracking->insertedAfter = EntryBeforeSlot(t, t.currentEntry);
  return EntryAtSlot(t, t.currentEntry, t.tracking->insertedBefore);
}

void TrackPlace(TreeState& t, int32_t block, int p) {
  Relinked(t, block);
  MovePlaces(t, [&](EntryRef& ref) {
    if (ref.block == kPendingBlock) {
      ref = {block, p};
    } else if (ref.block == block && ref.index >= p) {
      ++ref.index;
    }
  });
}

void TrackSplit(TreeState& t, int32_t own, int32_t fresh, int p, bool keepLeft) {
  const int d = storage::GeometryOf(t.store).order;
  const int32_t left = keepLeft ? own : fresh;
  const int32_t right = keepLeft ? fresh : own;
  Relinked(t, own);
  Relinked(t, fresh);
  MovePlaces(t, [&](EntryRef& ref) {
    // The index in the node as it would be with the pending entry in it.
    int wide = 0;
    if (ref.block == kPendingBlock) {
      wide = p;
    } else if (ref.block == own) {
      wide = ref.index < p ? ref.index : ref.index + 1;
    } else {
      return;
    }
    if (wide <= d) {
      ref = {left, wide};
    } else if (wide == d + 1) {
      ref = {kPendingBlock, 0};
    } else {
      ref = {right, wide - d - 1};
    }
  });
}

Status TrackRemovalStart(TreeState& t, EntryRef removed) {
  if (t.tracking == nullptr) return Status::Yes();
  RecordPath(t);
  // The gap the removed entry leaves, as the entry after it, or the one
  // before it when it is the last. An inner entry's successor is the current
  // leaf's entry, which takes its place.
  const bool inner = removed.block != t.current.block;
  EntryRef after;
  if (inner) {
    after = {t.current.block, t.currentEntry};
  } else if (const Status found = EntryAtSlot(t, t.currentEntry + 1, after); found.failed()) {
    return found;
  }
  TrackedPlace gap{PlaceSide::kBefore, after};
  if (after.block == 0) {
    const EntryRef before = EntryBeforeSlot(t, t.currentEntry);
    gap = {before.block != 0 ? PlaceSide::kAfter : PlaceSide::kEmpty, before};
  }
  for (TrackedPlace& place : t.tracking->places)
    if (place.ref == removed) place = gap;
  return Status::Yes();
}

void TrackRemoval(TreeState& t, int32_t leaf, int c, EntryRef replaced) {
  MovePlaces(t, [&](EntryRef& ref) {
    if (ref.block != leaf) return;
    if (ref.index == c && replaced.block != 0) {
      ref = replaced;
    } else if (ref.index > c) {
      --ref.index;
    }
  });
}

void TrackBorrowFromRight(TreeState& t, RepairNodes r, int i, int k) {
  const int d = storage::GeometryOf(t.store).order;
  Relinked(t, r.u);
  Relinked(t, r.s);
  MovePlaces(t, [&](EntryRef& ref) {
    if (ref == EntryRef{r.p, i}) {
      ref = {r.u, d};
    } else if (ref.block == r.s) {
      if (ref.index < k) {
        ref = {r.u, d + ref.index};
      } else if (ref.index == k) {
        ref = {r.p, i};
      } else {
        ref.index -= k;
      }
    }
  });
}

void TrackBorrowFromLeft(TreeState& t, RepairNodes r, int n, int m, int k) {
  Relinked(t, r.u);
  Relinked(t, r.s);
  const int up = m - k + 1;
  MovePlaces(t, [&](EntryRef& ref) {
    if (ref.block == r.u) {
      ref.index += k;
    } else if (ref == EntryRef{r.p, n}) {
      ref = {r.u, k};
    } else if (ref.block == r.s && ref.index == up) {
      ref = {r.p, n};
    } else if (ref.block == r.s && ref.index > up) {
      ref = {r.u, ref.index - up};
    }
  });
}

void TrackMergeWithRight(TreeState& t, RepairNodes r, int i) {
  const int d = storage::GeometryOf(t.store).order;
  Relinked(t, r.u);
  MovePlaces(t, [&](EntryRef& ref) {
    if (ref == EntryRef{r.p, i}) {
      ref = {r.u, d};
    } else if (ref.block == r.p && ref.index > i) {
      --ref.index;
    } else if (ref.block == r.s) {
      ref = {r.u, d + ref.index};
    }
  });
}

void TrackMergeWithLeft(TreeState& t, RepairNodes r, int n) {
  const int d = storage::GeometryOf(t.store).order;
  Relinked(t, r.u);
  MovePlaces(t, [&](EntryRef& ref) {
    if (ref.block == r.u) {
      ref.index += d + 1;
    } else if (ref == EntryRef{r.p, n}) {
      ref = {r.u, d + 1};
    } else if (ref.block == r.s) {
      ref = {r.u, ref.index};
    }
  });
}

}  // namespace karvo::btree
