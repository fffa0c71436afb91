#include "tree_walk.h"

namespace karvo::tool {

TreeWalker::TreeWalker(const engine::IndexFile& index) : g_(index.Geometry()) {
  index.StartWalk(walk_);
  Started(index.FileLength());
}

TreeWalker::TreeWalker(const ReadOnlyFile& file, const storage::Geometry& g) : g_(g) {
  engine::StartWalk(walk_, file.file, file.length, g);
  Started(file.length);
}

void TreeWalker::Started(int64_t fileLength) {
  lastBlock_ = walk_.lastBlock;
  // A new index is one block long: the library creates its root, block 2,
  // as an empty leaf when it is first used.
  unwrittenRoot_ = fileLength / storage::kBlockSize == 1;
}

bool TreeWalker::Read(int32_t block, storage::Block& out) const {
  return engine::ReadWalkBlock(walk_, block, out);
}

void TreeWalker::Skip(int32_t block, std::string referrer, std::string reason) {
  skipped_.push_back(SkippedBlock{block, std::move(referrer), std::move(reason)});
}

// The words of a skip: what the walk found at the block.
std::string TreeWalker::Reason(const engine::WalkEvent& e) const {
  switch (e.refusal) {
    case engine::Refusal::kTooDeep:
      return "deeper than " + std::to_string(engine::kMaxDepth) + " levels";
    case engine::Refusal::kOutside:
      return "outside the node blocks of the file (2 to " + std::to_string(lastBlock_) + ")";
    case engine::Refusal::kAlreadyReached: return "already reached (a loop or a shared subtree)";
    case engine::Refusal::kUnreadable: return "cannot be read";
    case engine::Refusal::kCountTooLarge:
      return "count " + std::to_string(e.count) + " exceeds 2 x order (" +
             std::to_string(g_.MaxEntries()) + ")";
    case engine::Refusal::kMissingChild: return "is 0 in an inner node: the subtree is missing";
    case engine::Refusal::kChainLoops: break;  // not met in the tree
  }
  return "";
}

void TreeWalker::WalkTree(int32_t root, const EntryVisitor& onEntry, const NodeVisitor& onNode,
                          bool stopAtSkip) {
  if (unwrittenRoot_ && root == storage::kFirstNodeBlock) return;  // an empty index
  engine::BeginTree(walk_, root);
  engine::WalkEvent e;
  while (!(stopAtSkip && !skipped_.empty()) && engine::TreeStep(walk_, e)) {
    switch (e.kind) {
      case engine::WalkEventKind::kNode:
        if (onNode) onNode(e.block, e.level, e.parent, e.node);
        break;
      case engine::WalkEventKind::kEntry:
        onEntry(storage::KeyRecordOf(e.node, g_, e.entry), e.block, e.entry);
        break;
      case engine::WalkEventKind::kRefused:
        // A block named too deep is not trusted either, wherever else it
        // is named.
        if (e.refusal == engine::Refusal::kTooDeep) engine::SetAside(walk_, e.block);
        Skip(e.block, engine::TreeReferrer(e.parent, e.child), Reason(e));
        break;
    }
  }
}

void TreeWalker::WalkFreeChain(int32_t head) {
  engine::BeginFreeChain(walk_, head);
  engine::FreeEvent e;
  while (engine::FreeStep(walk_, e)) {
    if (!e.refused) continue;
    const std::string names =
        engine::FreeReferrer(e.from) + " names block " + std::to_string(e.block);
    switch (e.refusal) {
      case engine::Refusal::kOutside: chainProblems_.push_back(names + ", outside the file"); break;
      case engine::Refusal::kChainLoops:
        chainProblems_.push_back(names + " again: the chain loops");
        break;
      case engine::Refusal::kAlreadyReached:
        chainProblems_.push_back(names + ", which the tree uses");
        break;
      case engine::Refusal::kUnreadable:
        chainProblems_.push_back("free block " + std::to_string(e.block) + " cannot be read");
        break;
      default: break;
    }
  }
}

}  // namespace karvo::tool
