// The tools' use of the engine's defensive walk (toolkit/index_file.h) over the
// blocks of an index file, read directly and never changed: the tree from
// its root in key order, and the free-node chain. Each block the walk does
// not enter is recorded as skipped, with the reason in the words the tools
// print. Export, inspect and repair are built on it.
// Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tool.h"
#include "toolkit/index_file.h"

namespace karvo::tool {

using toolkit::BlockRole;

struct SkippedBlock {
  int32_t block = 0;
  std::string referrer;  // who named it: "header rootNode", "block 7 child 2"
  std::string reason;
};

class TreeWalker {
 public:
  // Entry i of `block`, met in key order (for a sound tree).
  using EntryVisitor =
      std::function<void(std::span<const uint8_t> keyRecord, int32_t block, int i)>;
  // A tree node, met before its entries; level 0 is the root.
  using NodeVisitor =
      std::function<void(int32_t block, int level, int32_t parent, std::span<const uint8_t> node)>;

  // Over the file of an open index, as it stands on disk.
  explicit TreeWalker(const toolkit::IndexFile& index);
  // Over a file read as it stands, with the layout `g`.
  TreeWalker(const ReadOnlyFile& file, const toolkit::Geometry& g);

  // Walks the tree from `root`. With stopAtSkip the walk ends at the first
  // block it cannot trust.
  void WalkTree(int32_t root, const EntryVisitor& onEntry, const NodeVisitor& onNode = {},
                bool stopAtSkip = false);
  // Follows the free chain from `head`, marking its blocks kFree.
  void WalkFreeChain(int32_t head);

  // Reads block n into out; false when it is outside the file or unreadable.
  bool Read(int32_t block, toolkit::Block& out) const;

  const std::vector<SkippedBlock>& skipped() const { return skipped_; }
  // REQUIRES: 0 <= block <= lastBlock().
  BlockRole RoleOf(int32_t block) const { return toolkit::RoleOf(walk_, block); }
  // Highest block number the file holds in full.
  int32_t lastBlock() const { return lastBlock_; }
  // Problems of the free chain (a loop, a block in the tree, a bad link).
  const std::vector<std::string>& chainProblems() const { return chainProblems_; }

  // The library's deepest path.

 private:
  void Started(int64_t fileLength);
  void Skip(int32_t block, std::string referrer, std::string reason);
  std::string Reason(const toolkit::WalkEvent& e) const;

  toolkit::Geometry g_;
  int32_t lastBlock_ = 0;
  int64_t fileLength_ = 0;
  toolkit::BlockWalk walk_;
  std::vector<SkippedBlock> skipped_;
  std::vector<std::string> chainProblems_;
};

}  // namespace karvo::tool
