/*
 * Turns the engine's step-by-step walk over an index's blocks into callbacks and into problem
 * texts for the tools. One BlockWalk, started by the constructor, serves the tree walk, the
 * free-chain walk and direct reads, so what one walk reaches is known to the next. Tree blocks
 * that are refused go to skipped_ and free-chain faults to chainProblems_; both lists only grow
 * over the walker's life.
 */
#include "tree_walk.h"

namespace karvo::tool {

TreeWalker::TreeWalker(const toolkit::IndexFile& index) : g_(index.Geometry()) {
  index.StartWalk(walk_);
  Started(index.FileLength());
}

TreeWalker::TreeWalker(const ReadOnlyFile& file, const toolkit::Geometry& g) : g_(g) {
  toolkit::StartWalk(walk_, file.file, file.length, g);
  Started(file.length);
}

// Must run after StartWalk, which sets the lastBlock copied here; Reason quotes that number and
// WalkTree needs the length to recognise an unwritten root.
void TreeWalker::Started(int64_t fileLength) {
  lastBlock_ = walk_.lastBlock;
  fileLength_ = fileLength;
}

bool TreeWalker::Read(int32_t block, toolkit::Block& out) const {
  return toolkit::ReadWalkBlock(walk_, block, out);
}

void TreeWalker::Skip(int32_t block, std::string referrer, std::string reason) {
  skipped_.push_back(SkippedBlock{block, std::move(referrer), std::move(reason)});
}

// The words of a skip: what the walk found at the block.
std::string TreeWalker::Reason(const toolkit::WalkEvent& e) const {
  switch (e.refusal) {
    case toolkit::Refusal::kTooDeep:
      return "deeper than " + std::to_string(toolkit::kMaxDepth) + " levels";
    case toolkit::Refusal::kOutside:
      return "outside the node blocks of the file (2 to " + std::to_string(lastBlock_) + ")";
    case toolkit::Refusal::kAlreadyReached: return "already reached (a loop or a shared subtree)";
    case toolkit::Refusal::kUnreadable: return "cannot be read";
    case toolkit::Refusal::kCountTooLarge:
      return "count " + std::to_string(e.count) + " exceeds 2 x order (" +
             std::to_string(g_.MaxEntries()) + ")";
    case toolkit::Refusal::kMissingChild: return "is 0 in an inner node: the subtree is missing";
    case toolkit::Refusal::kChainLoops: break;  // not met in the tree
  }
  return "";
}

void TreeWalker::WalkTree(int32_t root, const EntryVisitor& onEntry, const NodeVisitor& onNode,
                          bool stopAtSkip) {
  // A new index's root, created as an empty leaf when it is first used.
  if (toolkit::RootNotYetWritten(fileLength_, root)) return;
  toolkit::BeginTree(walk_, root);
  toolkit::WalkEvent e;
  // The skip test comes before TreeStep, so after a refusal no further block is visited. It looks
  // at the whole list: a skip left by an earlier walk ends this one before its first step.
  while (!(stopAtSkip && !skipped_.empty()) && toolkit::TreeStep(walk_, e)) {
    switch (e.kind) {
      case toolkit::WalkEventKind::kNode:
        if (onNode) onNode(e.block, e.level, e.parent, e.node);
        break;
      case toolkit::WalkEventKind::kEntry:
        // Unlike onNode, onEntry is called without a test, so callers must pass a real function.
        onEntry(toolkit::KeyRecordOf(e.node, g_, e.entry), e.block, e.entry);
        break;
      case toolkit::WalkEventKind::kRefused:
        // A block named too deep is not trusted either, wherever else it
        // is named.
        if (e.refusal == toolkit::Refusal::kTooDeep) toolkit::SetAside(walk_, e.block);
        Skip(e.block, toolkit::TreeReferrer(e.parent, e.child), Reason(e));
        break;
    }
  }
}

// Call after WalkTree on the same walker: a block shared with the tree is recognised by the mark
// the tree walk left.
void TreeWalker::WalkFreeChain(int32_t head) {
  toolkit::BeginFreeChain(walk_, head);
  toolkit::FreeEvent e;
  while (toolkit::FreeStep(walk_, e)) {
    // An accepted block needs nothing here, since its role is kept in walk_ for RoleOf.
    if (!e.refused) continue;
    const std::string names =
        toolkit::FreeReferrer(e.from) + " names block " + std::to_string(e.block);
    switch (e.refusal) {
      case toolkit::Refusal::kOutside:
        chainProblems_.push_back(names + ", outside the file");
        break;
      case toolkit::Refusal::kChainLoops:
        chainProblems_.push_back(names + " again: the chain loops");
        break;
      case toolkit::Refusal::kAlreadyReached:
        chainProblems_.push_back(names + ", which the tree uses");
        break;
      case toolkit::Refusal::kUnreadable:
        // Here the link is good and the block itself fails, so the text names the block, not its
        // referrer.
        chainProblems_.push_back("free block " + std::to_string(e.block) + " cannot be read");
        break;
      default: break;
    }
  }
}

}  // namespace karvo::tool
