#include "storage/block_store.h"
#include "storage/block_store_internal.h"

#include <algorithm>
#include <new>

namespace karvo::storage {

void Detach(BlockStore& s) {
  if (s.cachedView == nullptr) return;
  s.nodeBuffer = *s.cachedView;
  s.cachedView = nullptr;
}

namespace {

constexpr Block kZeroBlock{};

JournalImage* FindStaged(BlockStore& s, int32_t n) {
  for (JournalImage& j : s.staged)
    if (j.block == n) return &j;
  return nullptr;
}

// Holds `image` as the new image of block n in the change.
Status Stage(BlockStore& s, int32_t n, const Block& image) {
  if (JournalImage* j = FindStaged(s, n)) {
    j->image = image;
    return Status::Yes();
  }
  try {
    s.staged.push_back({n, image});
  } catch (const std::bad_alloc&) {
    return Refuse(Fault::kIoFailed, "no memory for the change", n);
  }
  return Status::Yes();
}

bool IsBlockNumber(int32_t n) { return n >= kFirstNodeBlock && n <= kMaxBlockNumber; }

// A block of the free-node chain must already stand in the file below
// nextNewNode; loading anything else would create or hand out a new block.
bool IsChainBlockNumber(const BlockStore& s, int32_t n) {
  return IsBlockNumber(n) && n < NextNewNode(s) && BlockOffset(n) + kBlockSize <= s.fileLength;
}

// A free block: count 0 and a link that is the end of the chain or a block
// number; never the root, the one tree node that may have count 0.
// The link must itself name a block of the chain (in the file, below
// nextNewNode), or the header would take a head no allocation can use.
bool IsFreeBlock(const BlockStore& s) {
  const int32_t link = ChildOf(HeldNode(s), s.geometry, 0);
  return CountOf(HeldNode(s)) == 0 && (link == 0 || IsChainBlockNumber(s, link)) &&
         s.requestedNode != RootNode(s);
}

constexpr const char* kNotAFreeBlock = "free-chain block is not a free block";

// An extension that failed may have left part of a block past the old end;
// cutting the file back leaves it as it was, and the index usable.
Status ExtendFailed(BlockStore& s, int64_t oldLength, int32_t block) {
  int64_t length = 0;
  if (platform::FileSetLength(s.fileHandle, oldLength) &&
      platform::FileLength(s.fileHandle, length) && length == oldLength) {
    s.fileLength = oldLength;
    return Refuse(Fault::kIoFailed, "could not extend the file", block);
  }
  return RepairableFailure(s, false, oldLength, "could not extend the file", block);
}

// Loads block n; with `mayCreate`, the first block past the end of the file
// comes into being as a zero block.
Status LoadBlock(BlockStore& s, int32_t n, bool mayCreate) {
  s.requestedNode = n;
  if (n == s.cachedNode && n != 0) return Status::Yes();
  // Until this load succeeds the buffer holds nothing trustworthy.
  s.cachedNode = 0;
  s.cachedView = nullptr;
  if (!IsBlockNumber(n)) return Refuse(Fault::kDamaged, "block number outside the file format", n);
  const int64_t at = BlockOffset(n);
  if (at > s.fileLength || (at == s.fileLength && !mayCreate))
    return Refuse(Fault::kDamaged, "block number past the end of the file", n);
  if (s.changing) {
    if (const JournalImage* j = FindStaged(s, n)) {
      s.nodeBuffer = j->image;
      s.cachedNode = n;
      return Status::Yes();
    }
  }
  if (at == s.fileLength) {
    if (s.readOnly) {
      // The root of a new index, which only a writer creates.
      s.nodeBuffer = kZeroBlock;
      s.cachedNode = n;
      return Status::Yes();
    }
    if (s.writeFailed)
      return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", n);
    if (s.changing) {
      // The new block comes into being with the change's commit.
      if (const Status staged = Stage(s, n, kZeroBlock); staged.failed()) return staged;
    } else {
      if (!platform::FileWriteAt(s.fileHandle, at, kZeroBlock.data(), kBlockSize))
        return ExtendFailed(s, at, n);
      CacheNode(s.nodeCache, n, kZeroBlock);
    }
    s.fileLength += kBlockSize;
    FollowFileLength(s.nodeCache, s.fileLength, s.physicalMemory);
    s.nodeBuffer = kZeroBlock;
  } else if (const JournalImage* j = s.readOnly ? FindImage(s.overlay, n) : nullptr) {
    // The block as the journal of a change cut off part-way restores it.
    s.nodeBuffer = j->image;
    if (const char* problem = NodeProblem(s.nodeBuffer, s.geometry))
      return Refuse(Fault::kDamaged, problem, n);
  } else if (const Block* cached = FindCachedNode(s.nodeCache, n)) {
    // The cache holds only blocks that were checked when read or written;
    // the node is read where it stands there.
    s.cachedView = cached;
  } else {
    if (at + kBlockSize > s.fileLength)
      return Refuse(Fault::kDamaged, "partial block at the end of the file", n);
    if (!platform::FileReadAt(s.fileHandle, at, s.nodeBuffer.data(), kBlockSize))
      return Refuse(Fault::kIoFailed, "block read failed", n);
    if (const char* problem = NodeProblem(s.nodeBuffer, s.geometry))
      return Refuse(Fault::kDamaged, problem, n);
    CacheNode(s.nodeCache, n, s.nodeBuffer);
  }
  s.cachedNode = n;
  return Status::Yes();
}

// What AllocateNode refuses, for the allocation that comes next when the
// chain starts at `head`, the end at `next` and the file is `length` long.
// A chain block is loaded to check it, and stays held.
Status CheckNextAllocation(BlockStore& s, int32_t head, int32_t next, int64_t length) {
  if (head >= 1) {
    if (!IsChainBlockNumber(s, head))
      return Refuse(Fault::kDamaged, "free-chain block outside the file", head);
    if (const Status loaded = LoadBlock(s, head, false); loaded.failed()) return loaded;
    if (!IsFreeBlock(s)) return Refuse(Fault::kDamaged, kNotAFreeBlock, head);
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
  PutU32(s.headerBuffer, kKeyCountOffset,
         GetU32(s.headerBuffer, kKeyCountOffset) + static_cast<uint32_t>(delta));
}

void AddToNodesInUse(BlockStore& s, int delta) {
  PutU16(s.headerBuffer, kNodesInUseOffset,
         static_cast<uint16_t>(GetU16(s.headerBuffer, kNodesInUseOffset) + delta));
}

Status LoadOtherNode(BlockStore& s, int32_t n) {
  // The root of a new index is created by its first load, even in a call
  // that only reads.
  const bool newRoot = n == kFirstNodeBlock && s.fileLength == kBlockSize;
  return LoadBlock(s, n, newRoot);
}

Status HoldNodeImage(BlockStore& s, int32_t n, const Block& image) {
  if (!IsBlockNumber(n) || BlockOffset(n) + kBlockSize > s.fileLength) {
    s.cachedNode = 0;
    return Refuse(Fault::kDamaged, "image for a block that is not in the file", n);
  }
  s.requestedNode = n;
  s.cachedNode = n;
  s.cachedView = nullptr;
  s.nodeBuffer = image;
  return Status::Yes();
}

Status WriteNode(BlockStore& s) {
  const int32_t n = s.requestedNode;
  if (s.readOnly) return Refuse(Fault::kIoFailed, "the index is open read-only", n);
  if (s.writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", n);
  if (n != s.cachedNode || s.cachedNode == 0)
    return Refuse(Fault::kDamaged, "write of a block that is not held", n);
  Detach(s);
  if (s.changing) return Stage(s, s.requestedNode, s.nodeBuffer);
  if (!platform::FileWriteAt(s.fileHandle, BlockOffset(s.requestedNode), s.nodeBuffer.data(),
                             kBlockSize)) {
    // The block may now hold the old bytes, the new ones or a mixture.
    DropCachedNode(s.nodeCache, s.requestedNode);
    return WriteFailed(s, "block write failed", s.requestedNode);
  }
  CacheNode(s.nodeCache, s.requestedNode, s.nodeBuffer);
  return Status::Yes();
}

Status AllocateNode(BlockStore& s) {
  const int32_t head = FreeListHead(s);
  const int32_t next = NextNewNode(s);
  if (const Status checked = CheckNextAllocation(s, head, next, s.fileLength); checked.failed())
    return checked;
  if (head >= 1) {
    PutI32(s.headerBuffer, kFreeListHeadOffset, ChildOf(HeldNode(s), s.geometry, 0));
  } else {
    if (const Status created = LoadBlock(s, next, true); created.failed()) return created;
    PutI32(s.headerBuffer, kNextNewNodeOffset, next + 1);
  }
  AddToNodesInUse(s, +1);
  SetCount(EditNode(s), 0);
  return Status::Yes();
}

Status ReserveNodes(BlockStore& s, int count) {
  // One block per level at most, and one for a new root.
  std::array<int32_t, kMaxDepth + 1> taken{};
  if (count > static_cast<int>(taken.size()))
    return Refuse(Fault::kDamaged, "tree deeper than the path stack");
  int32_t head = FreeListHead(s);
  int32_t next = NextNewNode(s);
  int64_t length = s.fileLength;
  for (int k = 0; k < count; ++k) {
    if (const Status checked = CheckNextAllocation(s, head, next, length); checked.failed())
      return checked;
    const auto end = taken.begin() + k;
    if (head >= 1) {
      // A chain that comes back to a block hands it out twice.
      if (std::find(taken.begin(), end, head) != end)
        return Refuse(Fault::kDamaged, kNotAFreeBlock, head);
      taken[static_cast<size_t>(k)] = head;
      head = ChildOf(HeldNode(s), s.geometry, 0);
    } else {
      taken[static_cast<size_t>(k)] = next;
      ++next;
      length += kBlockSize;
    }
  }
  return Status::Yes();
}

Status FreeNode(BlockStore& s, bool clear) {
  Block& node = EditNode(s);
  if (clear) node = kZeroBlock;
  SetChild(node, s.geometry, 0, FreeListHead(s));
  PutI32(s.headerBuffer, kFreeListHeadOffset, s.requestedNode);
  AddToNodesInUse(s, -1);
  return WriteNode(s);
}

Status CutBackTo(BlockStore& s, int64_t length) {
  if (length >= s.fileLength) return Status::Yes();
  s.cachedNode = 0;
  s.cachedView = nullptr;
  if (s.changing) {
    // Blocks the change added exist only as staged images.
    std::erase_if(s.staged, [&](const JournalImage& j) { return BlockOffset(j.block) >= length; });
    s.fileLength = length;
    return Status::Yes();
  }
  for (int64_t at = length; at < s.fileLength; at += kBlockSize)
    DropCachedNode(s.nodeCache, static_cast<int32_t>(at / kBlockSize + 1));
  if (s.writeFailed) return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index");
  int64_t now = 0;
  if (!platform::FileSetLength(s.fileHandle, length) || !platform::FileLength(s.fileHandle, now) ||
      now != length)
    return RepairableFailure(s, false, length,
                             "could not cut back blocks allocated by a failed change", 0);
  s.fileLength = length;
  return Status::Yes();
}

Block& EditNode(BlockStore& s) {
  Detach(s);
  return s.nodeBuffer;
}

void ForgetNodes(BlockStore& s) {
  s.cachedNode = 0;
  s.cachedView = nullptr;
  ClearNodeCache(s.nodeCache);
}

void ReleaseMemory(BlockStore& s) {
  ForgetNodes(s);
  ReleaseNodeCache(s.nodeCache);
  // Swapped with empty ones: assigning {} would keep the memory.
  std::vector<JournalImage>().swap(s.staged);
  std::vector<JournalImage>().swap(s.oldImages);
  std::vector<uint8_t>().swap(s.journalBytes);
  std::string().swap(s.path);
}

}  // namespace karvo::storage
