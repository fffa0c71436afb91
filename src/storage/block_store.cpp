#include "storage/block_store.h"
#include "storage/block_store_internal.h"

#include <algorithm>
#include <new>

namespace karvo::storage {

namespace {

constexpr Block kZeroBlock{};

JournalImage* FindStaged(BlockStore& s, int32_t n) { return Fields(s).staged.Find(n); }

// Holds `image` as the new image of block n in the change. An image staged
// before is replaced where it stands: every view of the block that holds
// shows that image (its first staging ended the views of the block's older
// bytes), so views hold on and show the new bytes. A block staged for the
// first time ends every view.
Status Stage(BlockStore& s, int32_t n, const Block& image) {
  if (JournalImage* j = FindStaged(s, n)) {
    j->image = image;
    return Status::Yes();
  }
  Detach(s);
  try {
    Fields(s).staged.Add(n, image);
  } catch (const std::bad_alloc&) {
    return Refuse(Fault::kIoFailed, "no memory for the change", n);
  }
  return Status::Yes();
}

bool IsBlockNumber(int32_t n) { return n >= kFirstNodeBlock && n <= kMaxBlockNumber; }

// A block of the free-node chain must already stand in the file below
// nextNewNode; loading anything else would create or hand out a new block.
bool IsChainBlockNumber(const BlockStore& s, int32_t n) {
  return IsBlockNumber(n) && n < NextNewNode(s) &&
         BlockOffset(n) + kBlockSize <= Fields(s).fileLength;
}

// A free block: count 0 and a link that is the end of the chain or a block
// number; never the root, the one tree node that may have count 0.
// The link must itself name a block of the chain (in the file, below
// nextNewNode), or the header would take a head no allocation can use.
bool IsFreeBlock(const BlockStore& s, int32_t n, const Block& node) {
  const int32_t link = ChildOf(node, Fields(s).geometry, 0);
  return CountOf(node) == 0 && (link == 0 || IsChainBlockNumber(s, link)) && n != RootNode(s);
}

constexpr const char* kNotAFreeBlock = "free-chain block is not a free block";

// An extension that failed may have left part of a block past the old end;
// cutting the file back leaves it as it was, and the index usable.
Status ExtendFailed(BlockStore& s, int64_t oldLength, int32_t block) {
  StoreState& state = Fields(s);
  int64_t length = 0;
  if (platform::FileSetLength(state.fileHandle, oldLength) &&
      platform::FileLength(state.fileHandle, length) && length == oldLength) {
    state.fileLength = oldLength;
    return Refuse(Fault::kIoFailed, "could not extend the file", block);
  }
  return RepairableFailure(s, false, oldLength, "could not extend the file", block);
}

// Where block n's bytes are, or null when they must be read from the file:
// a change's staged image, the NodeBuffer, the node cache.
const Block* FindHeldImage(BlockStore& s, int32_t n) {
  StoreState& state = Fields(s);
  if (state.changing) {
    if (const JournalImage* j = FindStaged(s, n)) return &j->image;
  }
  if (n == state.cachedNode) return &state.nodeBuffer;
  // The cache holds only blocks that were checked when read or written.
  return FindCachedNode(state.nodeCache, n);
}

// Block n's bytes, checked as a load checks them, without loading it: where
// the store holds them, else read from the file into `scratch`. Nothing a
// view shows changes.
// REQUIRES: n is a block in the file.
Status PeekBlock(BlockStore& s, int32_t n, Block& scratch, const Block*& out) {
  StoreState& state = Fields(s);
  out = FindHeldImage(s, n);
  if (out != nullptr) return Status::Yes();
  if (!platform::FileReadAt(state.fileHandle, BlockOffset(n), scratch.data(), kBlockSize))
    return Refuse(Fault::kIoFailed, "block read failed", n);
  if (const char* problem = NodeProblem(scratch, state.geometry))
    return Refuse(Fault::kDamaged, problem, n);
  out = &scratch;
  return Status::Yes();
}

// Adds block n, the first past the end, as a zero block: at once, or staged
// in the change.
Status AddZeroBlock(BlockStore& s, int32_t n) {
  StoreState& state = Fields(s);
  const int64_t at = BlockOffset(n);
  if (state.writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", n);
  Detach(s);
  if (state.changing) {
    // The new block comes into being with the change's commit.
    if (const Status staged = Stage(s, n, kZeroBlock); staged.failed()) return staged;
  } else {
    if (!platform::FileWriteAt(state.fileHandle, at, kZeroBlock.data(), kBlockSize))
      return ExtendFailed(s, at, n);
    CacheNode(state.nodeCache, n, kZeroBlock);
  }
  state.fileLength += kBlockSize;
  FollowFileLength(state.nodeCache, state.fileLength, state.physicalMemory);
  return Status::Yes();
}

// Loads block n into `out`; with `mayCreate`, the first block past the end of
// the file comes into being as a zero block.
Status LoadBlock(BlockStore& s, int32_t n, bool mayCreate, NodeView& out) {
  StoreState& state = Fields(s);
  out = {n, &kNoNode, 0};
  if (!IsBlockNumber(n)) return Refuse(Fault::kDamaged, "block number outside the file format", n);
  const int64_t at = BlockOffset(n);
  if (at > state.fileLength || (at == state.fileLength && !mayCreate))
    return Refuse(Fault::kDamaged, "block number past the end of the file", n);
  const Block* bytes = nullptr;
  if (at == state.fileLength) {
    if (!state.readOnly) {
      if (state.unlockedRead) return NotHeld(s, n);
      if (const Status added = AddZeroBlock(s, n); added.failed()) return added;
    }
    // In a change the view shows the staged zero block itself, which the
    // change may then edit in place. Read-only, the root of a new index,
    // which only a writer creates, reads as that zero block too.
    const JournalImage* j = state.changing ? FindStaged(s, n) : nullptr;
    bytes = j != nullptr ? &j->image : &kZeroBlock;
  } else if (const JournalImage* j = state.readOnly ? FindImage(state.overlay, n) : nullptr) {
    // The block as the journal of a change cut off part-way restores it.
    if (const char* problem = NodeProblem(j->image, state.geometry))
      return Refuse(Fault::kDamaged, problem, n);
    bytes = &j->image;
  } else if ((bytes = FindHeldImage(s, n)) == nullptr) {
    // Without the file's locks nothing is read from it.
    if (state.unlockedRead) return NotHeld(s, n);
    if (at + kBlockSize > state.fileLength)
      return Refuse(Fault::kDamaged, "partial block at the end of the file", n);
    Detach(s);
    if (!platform::FileReadAt(state.fileHandle, at, state.nodeBuffer.data(), kBlockSize))
      return Refuse(Fault::kIoFailed, "block read failed", n);
    if (const char* problem = NodeProblem(state.nodeBuffer, state.geometry))
      return Refuse(Fault::kDamaged, problem, n);
    CacheNode(state.nodeCache, n, state.nodeBuffer);
    state.cachedNode = n;
    bytes = &state.nodeBuffer;
  }
  const uint64_t generation = ViewGeneration(state);
  state.recentLoads[RecentLoadSlot(n)] = {n, bytes, generation};
  out = {n, bytes, generation};
  return Status::Yes();
}

// What AllocateNode refuses, for the allocation that comes next when the
// chain starts at `head`, the end at `next` and the file is `length` long;
// `link` := the link of the chain's head.
Status CheckNextAllocation(BlockStore& s, int32_t head, int32_t next, int64_t length,
                           int32_t& link) {
  if (head >= 1) {
    if (!IsChainBlockNumber(s, head))
      return Refuse(Fault::kDamaged, "free-chain block outside the file", head);
    Block scratch;
    const Block* node = nullptr;
    if (const Status read = PeekBlock(s, head, scratch, node); read.failed()) return read;
    if (!IsFreeBlock(s, head, *node)) return Refuse(Fault::kDamaged, kNotAFreeBlock, head);
    link = ChildOf(*node, Fields(s).geometry, 0);
    return Status::Yes();
  }
  // A file that holds the format's last block has no number left for a new
  // one: the index is full, not damaged; blocks freed by deletions are still
  // handed out above.
  if (next == kMaxBlockNumber + 1 && BlockOffset(next) == length)
    return Refuse(Fault::kFull, "the index is full", next);
  if (!IsBlockNumber(next) || BlockOffset(next) != length)
    return Refuse(Fault::kDamaged, "next new node is not the first block past the end of the file",
                  next);
  return Status::Yes();
}

}  // namespace

Status Refuse(Fault fault, const char* detail, int32_t block) {
  // The single place where damage and I/O failures are made: a breakpoint
  // here catches every one of them.
  return {detail, block, Outcome::kNo, fault};
}

void AddToKeyCount(BlockStore& s, int delta) {
  StoreState& state = Fields(s);
  PutU32(state.headerBuffer, kKeyCountOffset,
         GetU32(state.headerBuffer, kKeyCountOffset) + static_cast<uint32_t>(delta));
}

void AddToNodesInUse(BlockStore& s, int delta) {
  StoreState& state = Fields(s);
  PutU16(state.headerBuffer, kNodesInUseOffset,
         static_cast<uint16_t>(GetU16(state.headerBuffer, kNodesInUseOffset) + delta));
}

Status LoadOtherNode(BlockStore& s, int32_t n, NodeView& out) {
  // The root of a new index is created by its first load, even in a call
  // that only reads.
  return LoadBlock(s, n, RootNotYetWritten(Fields(s).fileLength, n), out);
}

namespace {

// What WriteNode refuses of a write of block n.
Status CheckWrite(const StoreState& state, int32_t n) {
  if (state.readOnly) return Refuse(Fault::kIoFailed, "the index is open read-only", n);
  if (state.writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", n);
  if (!IsBlockNumber(n) || BlockOffset(n) + kBlockSize > state.fileLength)
    return Refuse(Fault::kDamaged, "image for a block that is not in the file", n);
  return Status::Yes();
}

}  // namespace

Status EditInChange(BlockStore& s, const NodeView& v, Block*& out) {
  StoreState& state = Fields(s);
  out = nullptr;
  if (!state.changing) return Status::Yes();
  if (const Status checked = CheckWrite(state, v.block); checked.failed()) return checked;
  // An image staged before is edited where it stands, as Stage replaces one.
  if (JournalImage* j = FindStaged(s, v.block)) {
    out = &j->image;
    return Status::Yes();
  }
  // The view's bytes are the cache's, the NodeBuffer's or a constant's,
  // never the staged images', which the new one may move.
  if (const Status staged = Stage(s, v.block, *v.bytes); staged.failed()) return staged;
  out = &FindStaged(s, v.block)->image;
  return Status::Yes();
}

Status WriteNode(BlockStore& s, const NodeImage& n) {
  StoreState& state = Fields(s);
  if (const Status checked = CheckWrite(state, n.block); checked.failed()) return checked;
  if (state.changing) return Stage(s, n.block, n.image);
  Detach(s);
  if (!platform::FileWriteAt(state.fileHandle, BlockOffset(n.block), n.image.data(), kBlockSize)) {
    // The block may now hold the old bytes, the new ones or a mixture.
    DropCachedNode(state.nodeCache, n.block);
    return WriteFailed(s, "block write failed", n.block);
  }
  CacheNode(state.nodeCache, n.block, n.image);
  return Status::Yes();
}

Status AllocateNode(BlockStore& s, int32_t& block) {
  StoreState& state = Fields(s);
  const int32_t head = FreeListHead(s);
  const int32_t next = NextNewNode(s);
  int32_t link = 0;
  if (const Status checked = CheckNextAllocation(s, head, next, state.fileLength, link);
      checked.failed())
    return checked;
  if (head >= 1) {
    PutI32(state.headerBuffer, kFreeListHeadOffset, link);
    block = head;
  } else {
    if (const Status added = AddZeroBlock(s, next); added.failed()) return added;
    PutI32(state.headerBuffer, kNextNewNodeOffset, next + 1);
    block = next;
  }
  AddToNodesInUse(s, +1);
  return Status::Yes();
}

Status ReserveNodes(BlockStore& s, int count) {
  // One block per level at most, and one for a new root.
  std::array<int32_t, kMaxDepth + 1> taken{};
  if (count > static_cast<int>(taken.size()))
    return Refuse(Fault::kDamaged, "tree deeper than the path stack");
  int32_t head = FreeListHead(s);
  int32_t next = NextNewNode(s);
  int64_t length = Fields(s).fileLength;
  for (int k = 0; k < count; ++k) {
    int32_t link = 0;
    if (const Status checked = CheckNextAllocation(s, head, next, length, link); checked.failed())
      return checked;
    const auto end = taken.begin() + k;
    if (head >= 1) {
      // A chain that comes back to a block hands it out twice.
      if (std::find(taken.begin(), end, head) != end)
        return Refuse(Fault::kDamaged, kNotAFreeBlock, head);
      taken[static_cast<size_t>(k)] = head;
      head = link;
    } else {
      taken[static_cast<size_t>(k)] = next;
      ++next;
      length += kBlockSize;
    }
  }
  return Status::Yes();
}

Status AllocateNodes(BlockStore& s, std::span<int32_t> blocks) {
  StoreState& state = Fields(s);
  if (const Status reserved = ReserveNodes(s, static_cast<int>(blocks.size())); reserved.failed())
    return reserved;
  const Block header = state.headerBuffer;
  const int64_t length = state.fileLength;
  for (int32_t& block : blocks) {
    if (const Status allocated = AllocateNode(s, block); allocated.failed()) {
      state.headerBuffer = header;
      (void)CutBackTo(s, length);
      return allocated;
    }
  }
  return Status::Yes();
}

Status FreeNode(BlockStore& s, int32_t block, const Block& current, bool clear) {
  StoreState& state = Fields(s);
  NodeImage freed{block, clear ? kZeroBlock : current};
  SetChild(freed.image, state.geometry, 0, FreeListHead(s));
  const Status written = WriteNode(s, freed);
  if (written.failed()) return written;
  PutI32(state.headerBuffer, kFreeListHeadOffset, block);
  AddToNodesInUse(s, -1);
  return Status::Yes();
}

Status CutBackTo(BlockStore& s, int64_t length) {
  StoreState& state = Fields(s);
  if (length >= state.fileLength) return Status::Yes();
  Detach(s);
  if (state.changing) {
    // Blocks the change added exist only as staged images.
    state.staged.DropFrom(static_cast<int32_t>(length / kBlockSize + 1));
    state.fileLength = length;
    return Status::Yes();
  }
  for (int64_t at = length; at < state.fileLength; at += kBlockSize)
    DropCachedNode(state.nodeCache, static_cast<int32_t>(at / kBlockSize + 1));
  if (state.writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index");
  int64_t now = 0;
  if (!platform::FileSetLength(state.fileHandle, length) ||
      !platform::FileLength(state.fileHandle, now) || now != length)
    return RepairableFailure(s, false, length,
                             "could not cut back blocks allocated by a failed change", 0);
  state.fileLength = length;
  return Status::Yes();
}

void ForgetNodes(BlockStore& s) {
  Detach(s);
  ClearNodeCache(Fields(s).nodeCache);
}

void ReleaseMemory(BlockStore& s) {
  StoreState& state = Fields(s);
  ForgetNodes(s);
  ReleaseNodeCache(state.nodeCache);
  // Swapped with empty ones: assigning {} would keep the memory.
  state.staged.Release();
  std::vector<JournalImage>().swap(state.oldImages);
  std::vector<uint8_t>().swap(state.journalBytes);
  std::vector<uint8_t>().swap(state.recordBytes);
  std::vector<uint8_t>().swap(state.runBytes);
  std::string().swap(state.path);
}

}  // namespace karvo::storage
