// Insertion: a new entry always goes into a leaf, at the slot SearchKey
// found; a full node splits at its middle and the middle entry goes up the
// recorded path, and a split root gives a new root.
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "btree/tree.h"

namespace karvo::btree {
namespace {

using storage::Block;
using storage::Geometry;

// The entry about to be placed into a node.
struct PendingEntry {
  // Only its first keyLength + 4 bytes are ever set and read: left
  // uninitialised, rather than zeroing 505 bytes for every insertion.
  KeyRecord keyRecord;
  int32_t leftChild = 0;   // stands immediately left of the entry; 0 in a leaf
  int32_t rightChild = 0;  // the entry's right child; 0 in a leaf
};

// Puts the pending entry at index p of a node image of n entries, moving
// entries p to n up by one; child p - 1 becomes the pending left child,
// replacing the pointer to the node that was split below.
void PlaceInto(std::span<uint8_t> node, const Geometry& g, int n, int p,
               const PendingEntry& pending) {
  storage::MoveEntries(node, g, p, n + 1 - p, p + 1);
  storage::SetKeyRecord(node, g, p, pending.keyRecord);
  storage::SetChild(node, g, p, pending.rightChild);
  storage::SetChild(node, g, p - 1, pending.leftChild);
  storage::SetCount(node, n + 1);
}

// Puts the pending entry into the current leaf, which has room for it, at
// the slot currentEntry.
Status PlaceInLeaf(TreeState& t, const PendingEntry& pending) {
  storage::BlockStore& s = t.store;
  const int n = storage::NodeCount(t.current);
  TrackPlace(t, t.current.block, t.currentEntry);
  // In a change, the leaf's staged image takes the entry where it stands.
  Block* staged = nullptr;
  if (const Status edit = storage::EditInChange(s, t.current, staged); edit.failed()) return edit;
  NodeImage leaf;  // outside a change: the image WriteNode writes
  if (staged == nullptr) leaf = ImageOf(t.current);
  PlaceInto(staged != nullptr ? *staged : leaf.image, storage::GeometryOf(s), n, t.currentEntry,
            pending);
  if (staged == nullptr) {
    if (const Status written = storage::WriteNode(s, leaf); written.failed()) return written;
  }
  storage::AddToKeyCount(s, +1);
  return Status::Yes();
}

// The blocks a cascade of splits takes, allocated in the order the splits
// and a new root ask for them.
struct NewBlocks {
  std::array<int32_t, kMaxDepth + 1> block{};
  int count = 0;
  int used = 0;

  int32_t Next() { return block[static_cast<size_t>(used++)]; }
};

// Splits the full current node around the pending entry at index
// currentEntry into images of its own block and of the block `fresh`, and
// makes the middle entry the pending entry for the parent. Writes nothing.
void Split(TreeState& t, PendingEntry& pending, int32_t fresh, NodeImage& ownImage,
           NodeImage& freshImage) {
  const Geometry& g = storage::GeometryOf(t.store);
  const int d = g.order;
  const int p = t.currentEntry;
  // The node as it would be with the entry in it: 2d + 1 entries, which can
  // be longer than a block.
  std::array<uint8_t, size_t{2} * storage::kBlockSize> wide{};
  std::memcpy(wide.data(), t.current.bytes->data(), storage::kBlockSize);
  PlaceInto(wide, g, 2 * d, p, pending);

  Block left{};
  std::memcpy(left.data(), wide.data(), static_cast<size_t>(g.NodeLength(d)));
  storage::SetCount(left, d);
  Block right{};
  storage::SetChild(right, g, 0, storage::GetI32(wide, g.ChildOffset(d + 1)));
  storage::SetEntries(right, g, 1, storage::EntriesOf(wide, g, d + 2, d));
  storage::SetCount(right, d);

  // A split node keeps its block for the half that holds the new entry's
  // place or the new entry itself as middle, so that when the entry falls to
  // the right the parent's pointer is redirected to the new block.
  const bool keepLeft = p <= d + 1;
  const int32_t own = t.current.block;
  TrackSplit(t, own, fresh, p, keepLeft);
  ownImage = {own, keepLeft ? left : right};
  freshImage = {fresh, keepLeft ? right : left};

  std::memcpy(pending.keyRecord.data(), wide.data() + g.EntryOffset(d + 1),
              static_cast<size_t>(g.KeyRecordLength()));
  pending.leftChild = keepLeft ? own : fresh;
  pending.rightChild = keepLeft ? fresh : own;
}

// Stages the images of a split insertion: the new blocks, the node that takes
// the last middle entry (or the new root, with the header naming it), the
// split nodes. They reach the file together when the change commits, or not
// at all; the order here is only the order of building.
Status WriteSplitImages(TreeState& t, std::span<const NodeImage> own,
                        std::span<const NodeImage> fresh, const NodeImage& top, bool newRoot) {
  storage::BlockStore& s = t.store;
  for (const NodeImage& b : fresh)
    if (const Status written = storage::WriteNode(s, b); written.failed()) return written;
  if (const Status written = storage::WriteNode(s, top); written.failed()) return written;
  if (newRoot) storage::SetRootNode(s, top.block);
  for (size_t k = own.size(); k-- > 0;)
    if (const Status written = storage::WriteNode(s, own[k]); written.failed()) return written;
  return Status::Yes();
}

// Before any image of an insertion into a full leaf is built, takes every
// block the splits will need, so that a block that cannot be had (a damaged
// chain) fails the insertion before anything is staged, with the header as
// it was.
Status AllocateForSplits(TreeState& t, NewBlocks& blocks) {
  storage::BlockStore& s = t.store;
  int needed = 1;
  int level = t.depth - 1;
  for (; level >= 1; --level) {
    NodeView above;
    const Status loaded = storage::LoadNode(s, t.pathStack[static_cast<size_t>(level)].node, above);
    if (loaded.failed()) return loaded;
    if (storage::NodeCount(above) < storage::GeometryOf(s).MaxEntries()) break;
    ++needed;
  }
  if (level == 0) ++needed;  // every node on the path is full: a new root too
  blocks.count = needed;
  return storage::AllocateNodes(s, {blocks.block.data(), static_cast<size_t>(needed)});
}

Status AddEntryInChange(TreeState& t, const Key& key, int32_t recordNumber) {
  const bool unique = storage::UniqueKeys(t.store);
  const Status searched =
      SearchKey(t, key, unique ? SearchMode::FindOrSlot : SearchMode::SlotAfterEqual);
  if (searched.failed()) return searched;
  // The key is present in an index of unique keys: refused, nothing written.
  if (unique && searched.yes()) return Status::No();
  uint8_t recordBytes[storage::kRecordLength];
  storage::PutI32(recordBytes, 0, recordNumber);
  return InsertEntry(t, key, recordBytes);
}

}  // namespace

Status AddEntry(TreeState& t, const Key& key, int32_t recordNumber) {
  return AsOneChange(t.store, [&] { return AddEntryInChange(t, key, recordNumber); });
}

Status InsertEntry(TreeState& t, const Key& key, std::span<const uint8_t> recordBytes) {
  storage::BlockStore& s = t.store;
  const Geometry& g = storage::GeometryOf(s);
  PendingEntry pending;
  std::memcpy(pending.keyRecord.data(), key.bytes.data(), static_cast<size_t>(key.length));
  std::memcpy(pending.keyRecord.data() + key.length, recordBytes.data(), storage::kRecordLength);
  if (const Status tracked = TrackInsertion(t); tracked.failed()) return tracked;
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  if (storage::NodeCount(t.current) < g.MaxEntries()) return PlaceInLeaf(t, pending);

  NewBlocks blocks;
  if (const Status allocated = AllocateForSplits(t, blocks); allocated.failed()) return allocated;
  // Build every image first, climbing the path; write them afterwards. The
  // images of the splits (each split's own and fresh block) are as many as
  // the blocks taken: a few on any real tree, which the stack holds; only a
  // deeper cascade asks for memory. Each image is written before it is read.
  constexpr size_t kSplitsOnStack = 4;
  std::array<NodeImage, 2 * kSplitsOnStack> onStack;
  std::unique_ptr<NodeImage[]> onHeap;
  const size_t room = static_cast<size_t>(blocks.count);
  NodeImage* images = onStack.data();
  if (room > kSplitsOnStack) {
    onHeap.reset(new (std::nothrow) NodeImage[2 * room]);
    if (!onHeap) return storage::Refuse(Fault::kIoFailed, "no memory for the change");
    images = onHeap.get();
  }
  const std::span<NodeImage> own(images, room);
  const std::span<NodeImage> fresh(images + room, room);
  size_t splits = 0;
  NodeImage top;
  bool newRoot = false;
  if (const Status current = storage::RefreshNode(s, t.current); current.failed()) return current;
  for (;;) {
    if (storage::NodeCount(t.current) < g.MaxEntries()) {
      top = ImageOf(t.current);
      TrackPlace(t, top.block, t.currentEntry);
      PlaceInto(top.image, g, storage::NodeCount(t.current), t.currentEntry, pending);
      break;
    }
    if (blocks.used == blocks.count || splits == own.size())
      return storage::Refuse(Fault::kDamaged, "split found no block allocated for it",
                             t.current.block);
    Split(t, pending, blocks.Next(), own[splits], fresh[splits]);
    ++splits;
    --t.depth;
    if (t.depth == 0) {
      // The root was split: the new root takes the middle entry as its
      // entry 1, and the position stays cleared (depth 0).
      if (blocks.used == blocks.count)
        return storage::Refuse(Fault::kDamaged, "no block allocated for a new root");
      // The new root's block keeps the bytes it had past its one entry (a
      // block from the free chain may hold stale ones), as every node does.
      if (const Status loaded = storage::LoadNode(s, blocks.Next(), t.current); loaded.failed())
        return loaded;
      top = ImageOf(t.current);
      storage::SetCount(top.image, 0);
      storage::SetChild(top.image, g, 0, pending.leftChild);
      t.currentEntry = 1;
      TrackPlace(t, top.block, 1);
      PlaceInto(top.image, g, 0, 1, pending);
      newRoot = true;
      break;
    }
    if (const Status up = LoadLevel(t); up.failed()) return up;
  }
  const Status written =
      WriteSplitImages(t, {own.data(), splits}, {fresh.data(), splits}, top, newRoot);
  if (written.failed()) return written;
  // The position is the middle entry placed last, in the node `top`; its
  // view holds again once loaded.
  t.current.block = top.block;
  storage::AddToKeyCount(s, +1);
  return Status::Yes();
}

}  // namespace karvo::btree
