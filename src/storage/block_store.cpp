#include "storage/block_store.h"
#include "storage/block_store_internal.h"

#include <algorithm>
#include <new>

namespace karvo::storage {

namespace {

constexpr Block kZeroBlock{};

JournalImage* FindStaged(BlockStore& s, int32_t n) {
  for (JournalImage& j : Fields(s).staged)
    if (j.block == n) return &j;
  return nullptr;
}

// Holds `image` as the new image of block n in the change.
Status Stage(BlockStore& s, int32_t n, const Block& image) {
  Detach(s);
  if (JournalImage* j = FindStaged(s, n)) {
    j->image = image;
    return Status::Yes();
  }
  try {
    Fields(s).staged.push_back({n, image});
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
  int64_t length = 0;
  if (platform::FileSetLength(Fields(s).fileHandle, oldLength) &&
      platform::FileLength(Fields(s).fileHandle, length) && length == oldLength) {
    Fields(s).fileLength = oldLength;
    return Refuse(Fault::kIoFailed, "could not extend the file", block);
  }
  return RepairableFailure(s, false, oldLength, "could not extend the file", block);
}

// Where block n's bytes are, or null when they must be read from the file:
// a change's staged image, the NodeBuffer, the node cache.
const Block* FindHeldImage(BlockStore& s, int32_t n) {
  if (Fields(s).changing) {
    if (const JournalImage* j = FindStaged(s, n)) return &j->image;
  }
  if (n == Fields(s).cachedNode) return &Fields(s).nodeBuffer;
  // The cache holds only blocks that were checked when read or written.
  return FindCachedNode(Fields(s).nodeCache, n);
}

// Block n's bytes, checked as a load checks them, without loading it: where
// the store holds them, else read from the file into `scratch`. Nothing a
// view shows changes.
// REQUIRES: n is a block in the file.
Status PeekBlock(BlockStore& s, int32_t n, Block& scratch, const Block*& out) {
  out = FindHeldImage(s, n);
  if (out != nullptr) return Status::Yes();
  if (!platform::FileReadAt(Fields(s).fileHandle, BlockOffset(n), scratch.data(), kBlockSize))
    return Refuse(Fault::kIoFailed, "block read failed", n);
  if (const char* problem = NodeProblem(scratch, Fields(s).geometry))
    return Refuse(Fault::kDamaged, problem, n);
  out = &scratch;
  return Status::Yes();
}

// Adds block n, the first past the end, as a zero block: at once, or staged
// in the change.
Status AddZeroBlock(BlockStore& s, int32_t n) {
  const int64_t at = BlockOffset(n);
  if (Fields(s).writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", n);
  Detach(s);
  if (Fields(s).changing) {
    // The new block comes into being with the change's commit.
    if (const Status staged = Stage(s, n, kZeroBlock); staged.failed()) return staged;
  } else {
    if (!platform::FileWriteAt(Fields(s).fileHandle, at, kZeroBlock.data(), kBlockSize))
      return ExtendFailed(s, at, n);
    CacheNode(Fields(s).nodeCache, n, kZeroBlock);
  }
  Fields(s).fileLength += kBlockSize;
  FollowFileLength(Fields(s).nodeCache, Fields(s).fileLength, Fields(s).physicalMemory);
  return Status::Yes();
}

// Loads block n into `out`; with `mayCreate`, the first block past the end of
// the file comes into being as a zero block.
Status LoadBlock(BlockStore& s, int32_t n, bool mayCreate, NodeView& out) {
  out = {n, &kNoNode, 0};
  if (!IsBlockNumber(n)) return Refuse(Fault::kDamaged, "block number outside the file format", n);
  const int64_t at = BlockOffset(n);
  if (at > Fields(s).fileLength || (at == Fields(s).fileLength && !mayCreate))
    return Refuse(Fault::kDamaged, "block number past the end of the file", n);
  const Block* bytes = nullptr;
  if (at == Fields(s).fileLength) {
    if (!Fields(s).readOnly) {
      if (const Status added = AddZeroBlock(s, n); added.failed()) return added;
    }
    // Read-only, the root of a new index, which only a writer creates, reads
    // as that zero block too.
    bytes = &kZeroBlock;
  } else if (const JournalImage* j =
                 Fields(s).readOnly ? FindImage(Fields(s).overlay, n) : nullptr) {
    // The block as the journal of a change cut off part-way restores it.
    if (const char* problem = NodeProblem(j->image, Fields(s).geometry))
      return Refuse(Fault::kDamaged, problem, n);
    bytes = &j->image;
  } else if ((bytes = FindHeldImage(s, n)) == nullptr) {
    if (at + kBlockSize > Fields(s).fileLength)
      return Refuse(Fault::kDamaged, "partial block at the end of the file", n);
    Detach(s);
    if (!platform::FileReadAt(Fields(s).fileHandle, at, Fields(s).nodeBuffer.data(), kBlockSize))
      return Refuse(Fault::kIoFailed, "block read failed", n);
    if (const char* problem = NodeProblem(Fields(s).nodeBuffer, Fields(s).geometry))
      return Refuse(Fault::kDamaged, problem, n);
    CacheNode(Fields(s).nodeCache, n, Fields(s).nodeBuffer);
    Fields(s).cachedNode = n;
    bytes = &Fields(s).nodeBuffer;
  }
  Fields(s).requestedNode = n;
  Fields(s).requestedBytes = bytes;
  out = {n, bytes, Fields(s).nodeGeneration};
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
  PutU32(Fields(s).headerBuffer, kKeyCountOffset,
         GetU32(Fields(s).headerBuffer, kKeyCountOffset) + static_cast<uint32_t>(delta));
}

void AddToNodesInUse(BlockStore& s, int delta) {
  PutU16(Fields(s).headerBuffer, kNodesInUseOffset,
         static_cast<uint16_t>(GetU16(Fields(s).headerBuffer, kNodesInUseOffset) + delta));
}

Status LoadOtherNode(BlockStore& s, int32_t n, NodeView& out) {
  // The root of a new index is created by its first load, even in a call
  // that only reads.
  return LoadBlock(s, n, RootNotYetWritten(Fields(s).fileLength, n), out);
}

Status WriteNode(BlockStore& s, const NodeImage& n) {
  if (Fields(s).readOnly) return Refuse(Fault::kIoFailed, "the index is open read-only", n.block);
  if (Fields(s).writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", n.block);
  if (!IsBlockNumber(n.block) || BlockOffset(n.block) + kBlockSize > Fields(s).fileLength)
    return Refuse(Fault::kDamaged, "image for a block that is not in the file", n.block);
  Detach(s);
  if (Fields(s).changing) return Stage(s, n.block, n.image);
  if (!platform::FileWriteAt(Fields(s).fileHandle, BlockOffset(n.block), n.image.data(),
                             kBlockSize)) {
    // The block may now hold the old bytes, the new ones or a mixture.
    DropCachedNode(Fields(s).nodeCache, n.block);
    return WriteFailed(s, "block write failed", n.block);
  }
  CacheNode(Fields(s).nodeCache, n.block, n.image);
  return Status::Yes();
}

Status AllocateNode(BlockStore& s, int32_t& block) {
  const int32_t head = FreeListHead(s);
  const int32_t next = NextNewNode(s);
  int32_t link = 0;
  if (const Status checked = CheckNextAllocation(s, head, next, Fields(s).fileLength, link);
      checked.failed())
    return checked;
  if (head >= 1) {
    PutI32(Fields(s).headerBuffer, kFreeListHeadOffset, link);
    block = head;
  } else {
    if (const Status added = AddZeroBlock(s, next); added.failed()) return added;
    PutI32(Fields(s).headerBuffer, kNextNewNodeOffset, next + 1);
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
  if (const Status reserved = ReserveNodes(s, static_cast<int>(blocks.size())); reserved.failed())
    return reserved;
  const Block header = Fields(s).headerBuffer;
  const int64_t length = Fields(s).fileLength;
  for (int32_t& block : blocks) {
    if (const Status allocated = AllocateNode(s, block); allocated.failed()) {
      Fields(s).headerBuffer = header;
      (void)CutBackTo(s, length);
      return allocated;
    }
  }
  return Status::Yes();
}

Status FreeNode(BlockStore& s, int32_t block, const Block& current, bool clear) {
  NodeImage freed{block, clear ? kZeroBlock : current};
  SetChild(freed.image, Fields(s).geometry, 0, FreeListHead(s));
  const Status written = WriteNode(s, freed);
  if (written.failed()) return written;
  PutI32(Fields(s).headerBuffer, kFreeListHeadOffset, block);
  AddToNodesInUse(s, -1);
  return Status::Yes();
}

Status CutBackTo(BlockStore& s, int64_t length) {
  if (length >= Fields(s).fileLength) return Status::Yes();
  Detach(s);
  if (Fields(s).changing) {
    // Blocks the change added exist only as staged images.
    std::erase_if(Fields(s).staged,
                  [&](const JournalImage& j) { return BlockOffset(j.block) >= length; });
    Fields(s).fileLength = length;
    return Status::Yes();
  }
  for (int64_t at = length; at < Fields(s).fileLength; at += kBlockSize)
    DropCachedNode(Fields(s).nodeCache, static_cast<int32_t>(at / kBlockSize + 1));
  if (Fields(s).writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index");
  int64_t now = 0;
  if (!platform::FileSetLength(Fields(s).fileHandle, length) ||
      !platform::FileLength(Fields(s).fileHandle, now) || now != length)
    return RepairableFailure(s, false, length,
                             "could not cut back blocks allocated by a failed change", 0);
  Fields(s).fileLength = length;
  return Status::Yes();
}

void ForgetNodes(BlockStore& s) {
  Detach(s);
  ClearNodeCache(Fields(s).nodeCache);
}

void ReleaseMemory(BlockStore& s) {
  ForgetNodes(s);
  ReleaseNodeCache(Fields(s).nodeCache);
  // Swapped with empty ones: assigning {} would keep the memory.
  std::vector<JournalImage>().swap(Fields(s).staged);
  std::vector<JournalImage>().swap(Fields(s).oldImages);
  std::vector<uint8_t>().swap(Fields(s).journalBytes);
  std::string().swap(Fields(s).path);
}

}  // namespace karvo::storage
