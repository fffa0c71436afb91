/*
 * Walks the tree and the free chain of an index file, using an explicit stack instead of recursion
 * and handing out one event per call. StartBlockWalk resets the state, BeginTree and
 * BeginFreeChain set the starting block, and TreeStep and FreeStep advance. Both walks share the
 * table of block roles, which keeps a block from being entered twice and shows the free chain what
 * the tree has claimed. Block bytes come through ReadWalkBlock, which may supply a zero block or
 * an overlay image instead of the file's block.
 */
#include "btree/walk.h"

#include <algorithm>

#include "storage/block_file.h"

namespace karvo::btree {

namespace {

bool InRange(const BlockWalk& w, int32_t block) {
  return block >= storage::kFirstNodeBlock && block <= w.lastBlock;
}

BlockRole& Role(BlockWalk& w, int32_t block) { return w.roles[static_cast<size_t>(block)]; }

void Refused(WalkEvent& e, Refusal why, int32_t block, int level, int32_t parent, int child) {
  e = WalkEvent{};
  e.kind = WalkEventKind::kRefused;
  e.refusal = why;
  e.block = block;
  e.level = level;
  e.parent = parent;
  e.child = child;
}

// Enters the block that child field `child` of `parent` names (the root when
// parent is 0) one level below the frames in use, or refuses it. A node
// entered becomes the top frame, whose entries, and children, later steps
// hand out.
void Enter(BlockWalk& w, int32_t block, int32_t parent, int child, KeyBound low, KeyBound high,
           WalkEvent& e) {
  // The root is on level 0, so the number of frames in use is the level of the node to enter. The
  // range test must come before Role, which indexes the table by block number unchecked.
  const int level = w.top;
  if (level >= storage::kMaxDepth)
    return Refused(e, Refusal::kTooDeep, block, level, parent, child);
  if (!InRange(w, block)) return Refused(e, Refusal::kOutside, block, level, parent, child);
  if (Role(w, block) != BlockRole::kUnseen)
    return Refused(e, Refusal::kAlreadyReached, block, level, parent, child);

  if (static_cast<size_t>(level) == w.stack.size()) w.stack.emplace_back();
  WalkFrame& f = w.stack[static_cast<size_t>(level)];
  // The frame is in use only once top is raised below, so after a refusal the parent is still on
  // top and the walk goes on with its next child. The kSkipped role keeps the block from being
  // tried again.
  if (!ReadWalkBlock(w, block, f.node)) {
    Role(w, block) = BlockRole::kSkipped;
    return Refused(e, Refusal::kUnreadable, block, level, parent, child);
  }
  const int count = storage::CountOf(f.node);
  if (count > w.geometry.MaxEntries()) {
    Role(w, block) = BlockRole::kSkipped;
    Refused(e, Refusal::kCountTooLarge, block, level, parent, child);
    // Refused resets the whole event, so these two fields must be set after it.
    e.count = count;
    e.node = f.node;
    return;
  }
  f.block = block;
  f.count = count;
  f.leaf = storage::ChildOf(f.node, w.geometry, 0) == 0;
  f.next = f.leaf ? 1 : 0;
  f.entryGiven = false;
  f.low = low;
  f.high = high;
  Role(w, block) = f.leaf ? BlockRole::kLeaf : BlockRole::kInner;
  w.top = level + 1;

  e = WalkEvent{};
  e.kind = WalkEventKind::kNode;
  e.block = block;
  e.level = level;
  e.parent = parent;
  e.child = child;
  e.count = count;
  e.leaf = f.leaf;
  e.node = f.node;
  e.low = low;
  e.high = high;
}

void GiveEntry(const BlockWalk& w, const WalkFrame& f, int i, WalkEvent& e) {
  e = WalkEvent{};
  e.kind = WalkEventKind::kEntry;
  e.block = f.block;
  e.level = w.top - 1;
  e.entry = i;
  e.count = f.count;
  e.node = f.node;
}

}  // namespace

void StartBlockWalk(BlockWalk& w, const platform::File& file, const storage::Geometry& g,
                    int32_t lastBlock, bool unwrittenRoot) {
  w.file = &file;
  // Cleared here, so a caller that wants an overlay or nodesOnly must set it after this call.
  w.overlay = {};
  w.nodesOnly = false;
  w.geometry = g;
  w.lastBlock = lastBlock;
  w.unwrittenRoot = unwrittenRoot;
  w.roles.assign(static_cast<size_t>(std::max(lastBlock, storage::kFirstNodeBlock)) + 1,
                 BlockRole::kUnseen);
  // Frames are made as levels are first entered: most trees are a few
  // levels deep, and making frames for the deepest tree the walk follows
  // would cost more than the walk of a small tree.
  w.stack.clear();
  w.top = 0;
  w.rootPending = false;
  w.root = 0;
  w.freeNext = 0;
  w.freeFrom = 0;
}

void BeginTree(BlockWalk& w, int32_t root) {
  // The roles are left alone: walking again from a root already entered needs StartBlockWalk
  // first, or the root is refused as already reached.
  w.top = 0;
  w.rootPending = true;
  w.root = root;
}

bool TreeStep(BlockWalk& w, WalkEvent& e) {
  if (w.rootPending) {
    w.rootPending = false;
    Enter(w, w.root, 0, 0, KeyBound{}, KeyBound{}, e);
    return true;
  }
  while (w.top > 0) {
    WalkFrame& f = w.stack[static_cast<size_t>(w.top - 1)];
    if (f.next > f.count) {
      --w.top;
      continue;
    }
    if (f.leaf) {
      if (w.nodesOnly) {
        --w.top;
        continue;
      }
      GiveEntry(w, f, f.next++, e);
      return true;
    }
    // Entry j comes after the subtree left of it and before the one right of it.
    const int j = f.next;
    // An inner node with 2 entries gives child 0, entry 1, child 1, entry 2, child 2. For j of 1
    // or more the first pass hands out entry j and sets entryGiven; the next pass enters child j.
    if (j >= 1 && !f.entryGiven && !w.nodesOnly) {
      f.entryGiven = true;
      GiveEntry(w, f, j, e);
      return true;
    }
    f.entryGiven = false;
    // Advanced before the child is entered, so a missing or refused child is passed over and not
    // tried again.
    ++f.next;
    const int32_t child = storage::ChildOf(f.node, w.geometry, j);
    if (child == 0) {
      Refused(e, Refusal::kMissingChild, 0, w.top, f.block, j);
      return true;
    }
    // Child j lies between entries j and j + 1. The outermost children lack one of the two and
    // inherit the node's own bound: with 2 entries, child 2 has key 2 below it and the node's high
    // above.
    const KeyBound low =
        j >= 1 ? KeyBound{storage::KeyOf(f.node, w.geometry, j).data(), f.block, j} : f.low;
    const KeyBound high =
        j < f.count ? KeyBound{storage::KeyOf(f.node, w.geometry, j + 1).data(), f.block, j + 1}
                    : f.high;
    Enter(w, child, f.block, j, low, high, e);
    return true;
  }
  return false;
}

void BeginFreeChain(BlockWalk& w, int32_t head) {
  w.freeNext = head;
  w.freeFrom = 0;
}

bool FreeStep(BlockWalk& w, FreeEvent& e) {
  if (w.freeNext == 0) return false;
  e = FreeEvent{};
  e.block = w.freeNext;
  e.from = w.freeFrom;
  w.freeNext = 0;  // a refusal ends the chain
  auto refuse = [&](Refusal why) {
    e.refused = true;
    e.refusal = why;
    return true;
  };
  if (!InRange(w, e.block)) return refuse(Refusal::kOutside);
  BlockRole& role = Role(w, e.block);
  if (role == BlockRole::kFree) return refuse(Refusal::kChainLoops);
  if (role != BlockRole::kUnseen) return refuse(Refusal::kAlreadyReached);
  // Marked before the link is followed, so a chain 7, 9, 7 is refused as a loop at its third step.
  role = BlockRole::kFree;
  if (!ReadWalkBlock(w, e.block, w.freeNode)) return refuse(Refusal::kUnreadable);
  e.node = w.freeNode;
  w.freeFrom = e.block;
  w.freeNext = storage::ChildOf(w.freeNode, w.geometry, 0);
  return true;
}

void SetAside(BlockWalk& w, int32_t block) {
  if (InRange(w, block) && Role(w, block) == BlockRole::kUnseen)
    Role(w, block) = BlockRole::kSkipped;
}

bool ReadWalkBlock(const BlockWalk& w, int32_t block, storage::Block& out) {
  if (!InRange(w, block)) return false;
  if (w.unwrittenRoot && block == storage::kFirstNodeBlock) {
    out.fill(0);  // the library creates it as a zero block: an empty leaf
    return true;
  }
  if (const storage::JournalImage* j = storage::FindImage(w.overlay, block)) {
    out = j->image;
    return true;
  }
  return storage::ReadBlock(*w.file, block, out);
}

std::string TreeReferrer(int32_t parent, int child) {
  return parent == 0 ? std::string("header rootNode")
                     : "block " + std::to_string(parent) + " child " + std::to_string(child);
}

std::string FreeReferrer(int32_t from) {
  return from == 0 ? std::string("header freeListHead")
                   : "free block " + std::to_string(from) + " link";
}

}  // namespace karvo::btree
