#include "tree_walk.h"

#include <algorithm>

namespace karvo::tool {

TreeWalker::TreeWalker(const platform::File& file, int64_t fileLength, const storage::Geometry& g)
    : g_(g) {
  const int64_t blocks = fileLength / storage::kBlockSize;
  lastBlock_ = static_cast<int32_t>(std::min<int64_t>(blocks, storage::kMaxBlockNumber));
  // A new index is one block long: the library creates its root, block 2,
  // as an empty leaf when it is first used.
  unwrittenRoot_ = blocks == 1;
  btree::StartBlockWalk(walk_, file, g, lastBlock_, /*unwrittenRoot=*/false);
}

bool TreeWalker::Read(int32_t block, storage::Block& out) const {
  return btree::ReadWalkBlock(walk_, block, out);
}

void TreeWalker::Skip(int32_t block, std::string referrer, std::string reason) {
  skipped_.push_back(SkippedBlock{block, std::move(referrer), std::move(reason)});
}

// The words of a skip: what the walk found at the block.
std::string TreeWalker::Reason(const btree::WalkEvent& e) const {
  switch (e.refusal) {
    case btree::Refusal::kTooDeep: return "deeper than " + std::to_string(kMaxLevels) + " levels";
    case btree::Refusal::kOutside:
      return "outside the node blocks of the file (2 to " + std::to_string(lastBlock_) + ")";
    case btree::Refusal::kAlreadyReached: return "already reached (a loop or a shared subtree)";
    case btree::Refusal::kUnreadable: return "cannot be read";
    case btree::Refusal::kCountTooLarge:
      return "count " + std::to_string(e.count) + " exceeds 2 x order (" +
             std::to_string(g_.MaxEntries()) + ")";
    case btree::Refusal::kMissingChild: return "is 0 in an inner node: the subtree is missing";
    case btree::Refusal::kChainLoops: break;  // not met in the tree
  }
  return "";
}

void TreeWalker::WalkTree(int32_t root, const EntryVisitor& onEntry, const NodeVisitor& onNode,
                          bool stopAtSkip) {
  if (unwrittenRoot_ && root == storage::kFirstNodeBlock) return;  // an empty index
  btree::BeginTree(walk_, root);
  btree::WalkEvent e;
  while (!(stopAtSkip && !skipped_.empty()) && btree::TreeStep(walk_, e)) {
    switch (e.kind) {
      case btree::WalkEventKind::kNode:
        if (onNode) onNode(e.block, e.level, e.parent, e.node);
        break;
      case btree::WalkEventKind::kEntry:
        onEntry(storage::KeyRecordOf(e.node, g_, e.entry), e.block, e.entry);
        break;
      case btree::WalkEventKind::kRefused:
        // A block named too deep is not trusted either, wherever else it
        // is named.
        if (e.refusal == btree::Refusal::kTooDeep) btree::SetAside(walk_, e.block);
        Skip(e.block, btree::TreeReferrer(e.parent, e.child), Reason(e));
        break;
    }
  }
}

void TreeWalker::WalkFreeChain(int32_t head) {
  btree::BeginFreeChain(walk_, head);
  btree::FreeEvent e;
  while (btree::FreeStep(walk_, e)) {
    if (!e.refused) continue;
    const std::string names = btree::FreeReferrer(e.from) + " names block " + std::to_string(e.block);
    switch (e.refusal) {
      case btree::Refusal::kOutside: chainProblems_.push_back(names + ", outside the file"); break;
      case btree::Refusal::kChainLoops: chainProblems_.push_back(names + " again: the chain loops"); break;
      case btree::Refusal::kAlreadyReached:
        chainProblems_.push_back(names + ", which the tree uses");
        break;
      case btree::Refusal::kUnreadable:
        chainProblems_.push_back("free block " + std::to_string(e.block) + " cannot be read");
        break;
      default: break;
    }
  }
}

}  // namespace karvo::tool
