#include "storage/block_store.h"

#include <algorithm>

namespace karvo::storage {
namespace {

constexpr Block kZeroBlock{};

bool IsBlockNumber(int32_t n) {
  return n >= kFirstNodeBlock && n <= kMaxBlockNumber;
}

// A block of the free-node chain must already stand in the file below
// nextNewNode; loading anything else would create or hand out a new block.
bool IsChainBlockNumber(const BlockStore& s, int32_t n) {
  return IsBlockNumber(n) && n < NextNewNode(s) &&
         BlockOffset(n) + kBlockSize <= s.fileLength;
}

// A free block: count 0 and a link that is the end of the chain or a block
// number; never the root, the one tree node that may have count 0.
bool IsFreeBlock(const BlockStore& s) {
  const int32_t link = ChildOf(s.nodeBuffer, s.geometry, 0);
  return CountOf(s.nodeBuffer) == 0 && (link == 0 || IsBlockNumber(link)) &&
         s.requestedNode != RootNode(s);
}

// After a failed write the length may have changed by any amount.
bool WriteFailed(BlockStore& s, const char* detail) {
  s.writeFailed = true;
  int64_t length = 0;
  if (platform::FileLength(s.fileHandle, length)) s.fileLength = length;
  return Refuse(s, Fault::kIoFailed, detail);
}

// An extension that failed may have left part of a block past the old end;
// cutting the file back leaves it as it was, and the index usable.
bool ExtendFailed(BlockStore& s, int64_t oldLength) {
  int64_t length = 0;
  if (platform::FileSetLength(s.fileHandle, oldLength) &&
      platform::FileLength(s.fileHandle, length) && length == oldLength) {
    s.fileLength = oldLength;
    return Refuse(s, Fault::kIoFailed, "could not extend the file");
  }
  return WriteFailed(s, "could not extend the file");
}

// Loads block requestedNode; with `mayCreate`, the first block past the end
// of the file comes into being as a zero block.
bool LoadBlock(BlockStore& s, bool mayCreate) {
  const int32_t n = s.requestedNode;
  if (n == s.cachedNode && n != 0) return true;
  // Until this load succeeds the buffer holds nothing trustworthy.
  s.cachedNode = 0;
  if (!IsBlockNumber(n))
    return Refuse(s, Fault::kDamaged, "block number outside the file format");
  const int64_t at = BlockOffset(n);
  if (at > s.fileLength || (at == s.fileLength && !mayCreate))
    return Refuse(s, Fault::kDamaged, "block number past the end of the file");
  if (at == s.fileLength) {
    if (s.writeFailed)
      return Refuse(s, Fault::kIoFailed, "an earlier write failed; reopen the index");
    if (!platform::FileWriteAt(s.fileHandle, at, kZeroBlock.data(), kBlockSize))
      return ExtendFailed(s, at);
    s.fileLength += kBlockSize;
    s.nodeBuffer = kZeroBlock;
    CacheNode(s.nodeCache, n, s.nodeBuffer);
  } else if (const Block* cached = FindCachedNode(s.nodeCache, n)) {
    // The cache holds only blocks that were checked when read or written.
    s.nodeBuffer = *cached;
  } else {
    if (at + kBlockSize > s.fileLength)
      return Refuse(s, Fault::kDamaged, "partial block at the end of the file");
    if (!platform::FileReadAt(s.fileHandle, at, s.nodeBuffer.data(), kBlockSize))
      return Refuse(s, Fault::kIoFailed, "block read failed");
    if (const char* problem = NodeProblem(s.nodeBuffer, s.geometry))
      return Refuse(s, Fault::kDamaged, problem);
    CacheNode(s.nodeCache, n, s.nodeBuffer);
  }
  s.cachedNode = n;
  return true;
}

}  // namespace

bool Refuse(BlockStore& s, Fault fault, const char* detail) {
  // The single place where damage and I/O failures surface: a breakpoint
  // here catches every one of them.
  s.fault = fault;
  s.faultDetail = detail;
  return false;
}

void AddToKeyCount(BlockStore& s, int delta) {
  PutU32(s.headerBuffer, kKeyCountOffset,
         GetU32(s.headerBuffer, kKeyCountOffset) + static_cast<uint32_t>(delta));
}

void AddToNodesInUse(BlockStore& s, int delta) {
  PutU16(s.headerBuffer, kNodesInUseOffset,
         static_cast<uint16_t>(GetU16(s.headerBuffer, kNodesInUseOffset) + delta));
}

bool LoadNode(BlockStore& s) {
  // The root of a new index is created by its first load, even in a call
  // that only reads.
  const bool newRoot = s.requestedNode == kFirstNodeBlock && s.fileLength == kBlockSize;
  return LoadBlock(s, newRoot);
}

bool HoldNodeImage(BlockStore& s, int32_t n, const Block& image) {
  if (!IsBlockNumber(n) || BlockOffset(n) + kBlockSize > s.fileLength) {
    s.cachedNode = 0;
    return Refuse(s, Fault::kDamaged, "image for a block that is not in the file");
  }
  s.requestedNode = n;
  s.cachedNode = n;
  s.nodeBuffer = image;
  return true;
}

bool WriteNode(BlockStore& s) {
  if (s.writeFailed)
    return Refuse(s, Fault::kIoFailed, "an earlier write failed; reopen the index");
  if (s.requestedNode != s.cachedNode || s.cachedNode == 0)
    return Refuse(s, Fault::kDamaged, "write of a block that is not held");
  if (!platform::FileWriteAt(s.fileHandle, BlockOffset(s.requestedNode),
                             s.nodeBuffer.data(), kBlockSize)) {
    // The block may now hold the old bytes, the new ones or a mixture.
    DropCachedNode(s.nodeCache, s.requestedNode);
    return WriteFailed(s, "block write failed");
  }
  CacheNode(s.nodeCache, s.requestedNode, s.nodeBuffer);
  return true;
}

bool AllocateNode(BlockStore& s) {
  const int32_t head = FreeListHead(s);
  if (head >= 1) {
    if (!IsChainBlockNumber(s, head))
      return Refuse(s, Fault::kDamaged, "free-chain block outside the file");
    s.requestedNode = head;
    if (!LoadNode(s)) return false;
    if (!IsFreeBlock(s))
      return Refuse(s, Fault::kDamaged, "free-chain block is not a free block");
    PutI32(s.headerBuffer, kFreeListHeadOffset, ChildOf(s.nodeBuffer, s.geometry, 0));
  } else {
    const int32_t next = NextNewNode(s);
    if (!IsBlockNumber(next) || BlockOffset(next) != s.fileLength)
      return Refuse(s, Fault::kDamaged,
                    "next new node is not the first block past the end of the file");
    s.requestedNode = next;
    if (!LoadBlock(s, true)) return false;
    PutI32(s.headerBuffer, kNextNewNodeOffset, next + 1);
  }
  AddToNodesInUse(s, +1);
  SetCount(s.nodeBuffer, 0);
  return true;
}

bool ReserveNodes(BlockStore& s, int count) {
  // A split needs one block per level at most, and the path is at most 100
  // levels deep.
  std::array<int32_t, 128> taken{};
  if (count > static_cast<int>(taken.size()))
    return Refuse(s, Fault::kDamaged, "tree deeper than the path stack");
  int32_t head = FreeListHead(s);
  int32_t next = NextNewNode(s);
  int64_t length = s.fileLength;
  for (int k = 0; k < count; ++k) {
    if (head >= 1) {
      if (!IsChainBlockNumber(s, head))
        return Refuse(s, Fault::kDamaged, "free-chain block outside the file");
      s.requestedNode = head;
      if (!LoadNode(s)) return false;
      if (!IsFreeBlock(s) ||
          std::find(taken.begin(), taken.begin() + k, head) != taken.begin() + k)
        return Refuse(s, Fault::kDamaged, "free chain holds a block that is not free");
      taken[static_cast<size_t>(k)] = head;
      head = ChildOf(s.nodeBuffer, s.geometry, 0);
    } else {
      if (!IsBlockNumber(next) || BlockOffset(next) != length)
        return Refuse(s, Fault::kDamaged,
                      "next new node is not the first block past the end of the file");
      taken[static_cast<size_t>(k)] = next;
      ++next;
      length += kBlockSize;
    }
  }
  return true;
}

bool FreeNode(BlockStore& s, bool clear) {
  if (clear) s.nodeBuffer = kZeroBlock;
  SetChild(s.nodeBuffer, s.geometry, 0, FreeListHead(s));
  PutI32(s.headerBuffer, kFreeListHeadOffset, s.requestedNode);
  AddToNodesInUse(s, -1);
  return WriteNode(s);
}

bool CutBackTo(BlockStore& s, int64_t length) {
  if (length >= s.fileLength) return true;
  s.cachedNode = 0;
  for (int64_t at = length; at < s.fileLength; at += kBlockSize)
    DropCachedNode(s.nodeCache, static_cast<int32_t>(at / kBlockSize + 1));
  if (s.writeFailed) return false;
  int64_t now = 0;
  if (!platform::FileSetLength(s.fileHandle, length) ||
      !platform::FileLength(s.fileHandle, now) || now != length)
    return WriteFailed(s, "could not cut back blocks allocated by a failed change");
  s.fileLength = length;
  return true;
}

void ForgetNodes(BlockStore& s) {
  s.cachedNode = 0;
  ClearNodeCache(s.nodeCache);
}

}  // namespace karvo::storage
