#include "tree_walk.h"

#include <algorithm>

namespace karvo::tool {
namespace {

using storage::Block;

std::string Referrer(int32_t parent, int child) {
  return parent == 0 ? std::string("header rootNode")
                     : "block " + std::to_string(parent) + " child " + std::to_string(child);
}

struct Frame {
  int32_t block = 0;
  int count = 0;
  int next = 0;
  Block node{};
};

}  // namespace

TreeWalker::TreeWalker(const platform::File& file, int64_t fileLength, const storage::Geometry& g)
    : file_(file), g_(g) {
  const int64_t blocks = fileLength / storage::kBlockSize;
  lastBlock_ = static_cast<int32_t>(std::min<int64_t>(blocks, storage::kMaxBlockNumber));
  // A new index is one block long: the library creates its root, block 2,
  // as an empty leaf when it is first used.
  unwrittenRoot_ = blocks == 1;
  roles_.assign(static_cast<size_t>(std::max(lastBlock_, storage::kFirstNodeBlock)) + 1,
                BlockRole::kUnseen);
}

bool TreeWalker::Read(int32_t block, Block& out) const {
  if (block < storage::kFirstNodeBlock || block > lastBlock_) return false;
  return platform::FileReadAt(file_, storage::BlockOffset(block), out.data(), out.size());
}

void TreeWalker::Skip(int32_t block, std::string referrer, std::string reason) {
  if (block >= storage::kFirstNodeBlock && block <= lastBlock_ &&
      roles_[static_cast<size_t>(block)] == BlockRole::kUnseen)
    roles_[static_cast<size_t>(block)] = BlockRole::kSkipped;
  skipped_.push_back(SkippedBlock{block, std::move(referrer), std::move(reason)});
}

void TreeWalker::WalkTree(int32_t root, const EntryVisitor& onEntry, const NodeVisitor& onNode,
                          bool stopAtSkip) {
  if (unwrittenRoot_ && root == storage::kFirstNodeBlock) return;  // an empty index
  std::vector<Frame> stack(kMaxLevels);
  int top = 0;
  // Takes in the node that `parent` names in child field `child`; an inner
  // node becomes the top frame.
  auto enter = [&](int32_t block, int32_t parent, int child) {
    if (top >= kMaxLevels) {
      Skip(block, Referrer(parent, child), "deeper than " + std::to_string(kMaxLevels) + " levels");
      return;
    }
    if (block < storage::kFirstNodeBlock || block > lastBlock_) {
      Skip(block, Referrer(parent, child),
           "outside the node blocks of the file (2 to " + std::to_string(lastBlock_) + ")");
      return;
    }
    if (roles_[static_cast<size_t>(block)] != BlockRole::kUnseen) {
      Skip(block, Referrer(parent, child), "already reached (a loop or a shared subtree)");
      return;
    }
    Frame& f = stack[static_cast<size_t>(top)];
    if (!Read(block, f.node)) {
      Skip(block, Referrer(parent, child), "cannot be read");
      return;
    }
    const int count = storage::CountOf(f.node);
    if (count > g_.MaxEntries()) {
      Skip(block, Referrer(parent, child),
           "count " + std::to_string(count) + " exceeds 2 x order (" +
               std::to_string(g_.MaxEntries()) + ")");
      return;
    }
    const bool leaf = storage::ChildOf(f.node, g_, 0) == 0;
    roles_[static_cast<size_t>(block)] = leaf ? BlockRole::kLeaf : BlockRole::kInner;
    if (onNode) onNode(block, top, parent, f.node);
    if (leaf) {
      for (int i = 1; i <= count; ++i) onEntry(storage::KeyRecordOf(f.node, g_, i), block, i);
      return;
    }
    f.block = block;
    f.count = count;
    f.next = 0;
    ++top;
  };

  enter(root, 0, 0);
  while (top > 0 && !(stopAtSkip && !skipped_.empty())) {
    Frame& f = stack[static_cast<size_t>(top - 1)];
    if (f.next > f.count) {
      --top;
      continue;
    }
    const int j = f.next++;
    if (j >= 1) onEntry(storage::KeyRecordOf(f.node, g_, j), f.block, j);
    const int32_t child = storage::ChildOf(f.node, g_, j);
    if (child == 0) {
      Skip(0, Referrer(f.block, j), "is 0 in an inner node: the subtree is missing");
      continue;
    }
    const int32_t parent = f.block;
    enter(child, parent, j);
  }
}

void TreeWalker::WalkFreeChain(int32_t head) {
  Block node{};
  std::string referrer = "header freeListHead";
  for (int32_t block = head; block != 0;) {
    if (block < storage::kFirstNodeBlock || block > lastBlock_) {
      chainProblems_.push_back(referrer + " names block " + std::to_string(block) +
                               ", outside the file");
      return;
    }
    BlockRole& role = roles_[static_cast<size_t>(block)];
    if (role == BlockRole::kFree) {
      chainProblems_.push_back(referrer + " names block " + std::to_string(block) +
                               " again: the chain loops");
      return;
    }
    if (role != BlockRole::kUnseen) {
      chainProblems_.push_back(referrer + " names block " + std::to_string(block) +
                               ", which the tree uses");
      return;
    }
    if (!Read(block, node)) {
      chainProblems_.push_back("free block " + std::to_string(block) + " cannot be read");
      return;
    }
    role = BlockRole::kFree;
    referrer = "free block " + std::to_string(block) + " link";
    block = storage::ChildOf(node, g_, 0);
  }
}

}  // namespace karvo::tool
