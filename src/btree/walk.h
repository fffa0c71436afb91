// The defensive walk over the blocks of an index file, read directly and
// never through the block store, and never changed: the tree from its root in
// key order, and the free-node chain. Every block is entered at most once and
// the depth is bounded, so a damaged file (loops, shared subtrees, wild block
// numbers, bad counts) can neither hang nor crash it; a block it does not
// enter is handed out as a refusal with the reason, and the walk goes on.
//
// The walk hands out one event per step and decides nothing else: the
// verifier and the tools each do their own work with the nodes, entries and
// refusals, and word them their own way. A BlockWalk is a plain record; the
// file it reads stays open and unchanged while it is used.
// Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/format.h"
#include "storage/journal.h"

namespace karvo::btree {

// What the walk has made of a block so far.
enum class BlockRole : uint8_t {
  kUnseen,   // not reached (yet)
  kLeaf,     // a tree node without children
  kInner,    // a tree node with children
  kFree,     // on the free-node chain
  kSkipped,  // named by the tree but not trusted (unreadable, count too large),
             // or set aside by the caller (SetAside)
};

// Why a block named by the header or by a child or link field was not
// entered.
enum class Refusal : uint8_t {
  kTooDeep,         // below the deepest level a tree may have
  kOutside,         // outside the node blocks 2 to lastBlock
  kAlreadyReached,  // the tree: entered before (a loop or a shared subtree);
                    // the free chain: a block the tree uses
  kChainLoops,      // the free chain: on the chain already
  kUnreadable,      // the read failed
  kCountTooLarge,   // count above 2 x order: entries and children not trusted
  kMissingChild,    // child field 0 in an inner node: the subtree is missing
};

// A key that bounds a subtree from one side, and the entry it belongs to.
// The key bytes lie in an ancestor's node, which stays in place while the
// subtree below it is walked.
struct KeyBound {
  const uint8_t* key = nullptr;  // nullptr: no bound on this side
  int32_t block = 0;
  int entry = 0;
};

enum class WalkEventKind : uint8_t { kNode, kEntry, kRefused };

// One step of the tree walk. `node` holds the bytes of the block concerned
// (a node entered, the node of an entry, or a block refused for its count)
// and stays valid until the next step.
struct WalkEvent {
  WalkEventKind kind = WalkEventKind::kNode;
  int32_t block = 0;   // the block entered, holding the entry, or refused (0: missing child)
  int level = 0;       // of that block; 0 is the root's
  int32_t parent = 0;  // the block whose child field named it; 0: the header's rootNode
  int child = 0;       // that child field
  int entry = 0;       // kEntry: entry i of the block
  int count = 0;       // kNode, kEntry, kCountTooLarge: the block's count
  bool leaf = false;   // kNode: child 0 is 0
  Refusal refusal = Refusal::kOutside;  // kRefused
  std::span<const uint8_t> node;
  KeyBound low, high;  // kNode: the keys of the ancestors that bound it
};

// One step along the free chain: a free block entered, or the refusal that
// ends the chain.
struct FreeEvent {
  bool refused = false;
  Refusal refusal = Refusal::kOutside;
  int32_t block = 0;
  int32_t from = 0;  // the free block whose link named it; 0: the header's freeListHead
  std::span<const uint8_t> node;  // a block entered; valid until the next step
};

struct WalkFrame {
  int32_t block = 0;
  int count = 0;
  int next = 0;  // the next child (inner) or entry (leaf) to hand out
  bool leaf = false;
  bool entryGiven = false;  // inner: entry `next` handed out, its child not yet
  KeyBound low, high;
  storage::Block node{};
};

struct BlockWalk {
  const platform::File* file = nullptr;
  // Images read in place of the file's blocks: a read-only open's view of a
  // file as the journal of a change cut off part-way restores it.
  std::span<const storage::JournalImage> overlay;
  // The tree walk hands out nodes and refusals only, no entries: for a
  // caller that needs no more than each node's count.
  bool nodesOnly = false;
  storage::Geometry geometry;
  int32_t lastBlock = 0;         // highest block a node may have
  bool unwrittenRoot = false;    // block 2 reads as the zero block a new index's root is
  std::vector<BlockRole> roles;  // by block number
  // A frame is made when its level is first entered; a deque, so that the
  // bounds pointing into frames stay valid as frames are added.
  std::deque<WalkFrame> stack;
  int top = 0;               // frames in use
  bool rootPending = false;  // the first step enters `root`
  int32_t root = 0;
  int32_t freeNext = 0;  // the next block of the free chain; 0: its end
  int32_t freeFrom = 0;
  storage::Block freeNode{};
};

// Sets up a walk of the node blocks 2 to lastBlock of `file`, read with
// geometry `g`; with unwrittenRoot block 2 is not read but taken as the
// empty leaf the library creates when a new index is first used.
// REQUIRES: g is a layout storage::LayoutUsable accepts.
void StartBlockWalk(BlockWalk& w, const platform::File& file, const storage::Geometry& g,
                    int32_t lastBlock, bool unwrittenRoot);

// Starts the tree walk from `root`; TreeStep then hands out, in key order
// for a sound tree, each node as it is entered (before its entries), each
// entry, and each block not entered. False when the walk is over.
void BeginTree(BlockWalk& w, int32_t root);
bool TreeStep(BlockWalk& w, WalkEvent& out);

// Starts the walk of the free chain from `head`; FreeStep hands out each
// free block, marked kFree, until the end of the chain or a refusal, which
// ends it. Walk the tree first so that a block both use is seen.
void BeginFreeChain(BlockWalk& w, int32_t head);
bool FreeStep(BlockWalk& w, FreeEvent& out);

// The block's role so far. REQUIRES: 0 <= block <= lastBlock.
inline BlockRole RoleOf(const BlockWalk& w, int32_t block) {
  return w.roles[static_cast<size_t>(block)];
}

// Marks a block the caller does not trust kSkipped, so that neither walk
// enters it; blocks outside 2 to lastBlock and blocks with a role are left.
void SetAside(BlockWalk& w, int32_t block);

// Reads node block n as the walk reads it; false when n is outside 2 to
// lastBlock or the read fails.
bool ReadWalkBlock(const BlockWalk& w, int32_t block, storage::Block& out);

// Who names a block: "header rootNode" or "block P child J".
std::string TreeReferrer(int32_t parent, int child);
// Who names a free block: "header freeListHead" or "free block F link".
std::string FreeReferrer(int32_t from);

}  // namespace karvo::btree
