#include "storage/block_store.h"

#include <algorithm>
#include <new>

namespace karvo::storage {
namespace {

constexpr Block kZeroBlock{};

// Before the cache changes, a node held as a view of it is copied out.
void Detach(BlockStore& s) {
  if (s.cachedView == nullptr) return;
  s.nodeBuffer = *s.cachedView;
  s.cachedView = nullptr;
}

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

// After a failed write the length may have changed by any amount. Nothing
// is known of what the file holds: only a reopen writes to it again.
Status WriteFailed(BlockStore& s, const char* detail, int32_t block) {
  s.writeFailed = true;
  s.repairable = false;
  int64_t length = 0;
  if (platform::FileLength(s.fileHandle, length)) s.fileLength = length;
  return Refuse(Fault::kIoFailed, detail, block);
}

// A failed write after which the file is known to be sound again once
// `oldImages` (when `withImages`; else none) are written back, its length
// set to `length` (when not -1) and its header written as headerOnDisk:
// RecoverFailedWrite does that before the next change.
Status RepairableFailure(BlockStore& s, bool withImages, int64_t length, const char* detail,
                         int32_t block) {
  const Status failed = WriteFailed(s, detail, block);
  if (!withImages) s.oldImages.clear();
  s.repairLength = length;
  s.repairable = true;
  return failed;
}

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

JournalFile ReadJournalFile(const platform::File& index, const char* path,
                            std::vector<uint8_t>* bytes, const char*& reason, int64_t maxLength) {
  reason = "";
  platform::File journal;
  platform::FileSystem& files = platform::FilesOf(index);
  switch (files.OpenBeside(path, journal)) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kNotFound: return JournalFile::kAbsent;
    case platform::FileStatus::kNotRegular:
      reason = "something other than a regular file (a link, a pipe, a device) has the name of "
               "its journal; it is left as it is";
      return JournalFile::kUntrusted;
    default:
      reason = "the journal beside it cannot be read (no permission?); it is left as it is";
      return JournalFile::kUntrusted;
  }
  platform::FileOwner owner;
  platform::FileOwner indexOwner;
  JournalFile result = JournalFile::kRead;
  if (!platform::FileOwnerOf(journal, owner) || !platform::FileOwnerOf(index, indexOwner)) {
    reason = "the owner of the journal beside it cannot be told; it is left as it is";
    result = JournalFile::kUntrusted;
  } else if (owner.user != indexOwner.user && owner.user != files.CurrentUser()) {
    reason = "the journal beside it belongs to a user other than the index's owner; it is left "
             "as it is";
    result = JournalFile::kUntrusted;
  } else if (bytes != nullptr) {
    int64_t length = 0;
    bool read = platform::FileLength(journal, length);
    try {
      bytes->clear();
      if (read && length <= maxLength) {
        bytes->resize(static_cast<size_t>(length));
        read = platform::FileReadAt(journal, 0, bytes->data(), bytes->size());
      }
    } catch (const std::bad_alloc&) {
      read = false;
    }
    if (!read) {
      reason = "the journal beside it could not be read; it is left as it is";
      result = JournalFile::kUntrusted;
    }
  }
  platform::FileClose(journal);
  return result;
}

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

// ---- changes ------------------------------------------------------------

namespace {

// Puts the header and the length back as they were before the change.
void Unstage(BlockStore& s) {
  s.changing = false;
  s.staged.clear();
  s.cachedNode = 0;
  s.cachedView = nullptr;
  std::copy(s.headerBeforeChange.begin(), s.headerBeforeChange.end(), s.headerBuffer.begin());
  s.fileLength = s.lengthBeforeChange;
}

// keyCount is the one header field a change may leave behind in the file.
bool TreeFieldsChanged(const BlockStore& s) {
  const auto& now = s.headerBuffer;
  const auto& file = s.headerInFile;
  return !std::equal(now.begin(), now.begin() + kKeyCountOffset, file.begin()) ||
         !std::equal(now.begin() + kKeyCountOffset + 4, now.begin() + kHeaderFieldsLength,
                     file.begin() + kKeyCountOffset + 4);
}

// The header as a change writes it: the fields, then the open mark.
Block HeaderToWrite(const BlockStore& s) {
  Block header = s.headerBuffer;
  std::copy(kOpenMark.begin(), kOpenMark.end(), header.begin() + kOpenMarkOffset);
  return header;
}

void Committed(BlockStore& s, const Block& header) {
  Detach(s);
  for (const JournalImage& j : s.staged) CacheNode(s.nodeCache, j.block, j.image);
  std::copy_n(header.begin(), kHeaderWriteLength, s.headerOnDisk.begin());
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  s.staged.clear();
}

bool ReadOldImage(BlockStore& s, int32_t n, Block& out);

Status CommitInPlace(BlockStore& s) {
  const JournalImage& j = s.staged.front();
  // The block's image as the file holds it, to write back if the write fails
  // part-way; on a warm index it is in the cache.
  try {
    s.oldImages.resize(1);
  } catch (const std::bad_alloc&) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "no memory for the change");
  }
  s.oldImages.front().block = j.block;
  if (!ReadOldImage(s, j.block, s.oldImages.front().image)) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "block read failed", j.block);
  }
  if (!HasOpenMark(s.headerOnDisk)) {
    if (!platform::FileWriteAt(s.fileHandle, kOpenMarkOffset, kOpenMark.data(), kOpenMarkLength)) {
      Unstage(s);
      return RepairableFailure(s, false, -1, "header write failed", 1);
    }
    std::copy(kOpenMark.begin(), kOpenMark.end(), s.headerOnDisk.begin() + kOpenMarkOffset);
  }
  if (!platform::FileWriteAt(s.fileHandle, BlockOffset(j.block), j.image.data(), kBlockSize)) {
    // The block may now hold the old bytes, the new ones or a mixture: the
    // old image goes back, and the call fails as if it had not run.
    bool restored = false;
    if (s.oldImages.size() == 1)
      restored = platform::FileWriteAt(s.fileHandle, BlockOffset(j.block),
                                       s.oldImages.front().image.data(), kBlockSize);
    if (!restored) {
      Detach(s);
      DropCachedNode(s.nodeCache, j.block);
    }
    Unstage(s);
    return RepairableFailure(s, true, s.lengthBeforeChange,
                             restored ? "block write failed; the block was written back as it was"
                                      : "block write failed",
                             j.block);
  }
  Committed(s, s.headerOnDisk);
  return Status::Yes();
}

// The image block n has in the file now.
bool ReadOldImage(BlockStore& s, int32_t n, Block& out) {
  if (n == 1) {
    out = s.headerOnDisk;
    return true;
  }
  if (const Block* cached = FindCachedNode(s.nodeCache, n)) {
    out = *cached;
    return true;
  }
  return platform::FileReadAt(s.fileHandle, BlockOffset(n), out.data(), kBlockSize);
}

// A journal is made invalid by writing zero bytes over all of it, its magic
// first: a torn write of the next one can never make a whole journal of
// older bytes again, and no old image of a key stays readable in it. (One
// write into pages the file already has; cutting its length instead made
// every change allocate them again, a third slower.)
bool InvalidateJournal(BlockStore& s) {
  std::fill(s.journalBytes.begin(), s.journalBytes.end(), uint8_t{0});
  return platform::FileWriteAt(s.journal, 0, s.journalBytes.data(), s.journalBytes.size());
}

// Creates the journal beside the index, exclusively. A file already there
// (a journal from before this open, which the open has checked) is the
// index owner's own only when it is a regular file of that owner or of
// this user: then it goes and the journal takes its place; anything else is
// left as it is and no journal is made.
Status CreateJournal(BlockStore& s) {
  const std::string path = JournalPath(s.path);
  platform::FileSystem& files = platform::FilesOf(s.fileHandle);
  platform::FileStatus created = files.CreateBeside(path.c_str(), s.fileHandle, s.journal);
  const char* reason = "";
  if (created == platform::FileStatus::kExists &&
      ReadJournalFile(s.fileHandle, path.c_str(), nullptr, reason) == JournalFile::kRead &&
      files.Remove(path.c_str()))
    created = files.CreateBeside(path.c_str(), s.fileHandle, s.journal);
  if (created != platform::FileStatus::kOk)
    return Refuse(
        Fault::kIoFailed,
        created == platform::FileStatus::kExists || created == platform::FileStatus::kNotRegular
            ? "a file the index's owner did not make has the journal's name"
            : "the journal cannot be created beside the index");
  if (s.syncWrites && !files.SyncDirectoryOf(path.c_str())) {
    platform::FileClose(s.journal);
    files.Remove(path.c_str());
    return Refuse(Fault::kIoFailed, "the journal's directory could not be flushed");
  }
  return Status::Yes();
}

// A write of the change failed after its journal was written: the old images
// go back now, and the file to its old length. Nothing more is written until
// the index is reopened; if the rollback itself fails, the journal stays for
// that open.
Status RollBackFailedCommit(BlockStore& s) {
  Detach(s);
  bool restored = true;
  for (const JournalImage& j : s.oldImages)
    restored =
        platform::FileWriteAt(s.fileHandle, BlockOffset(j.block), j.image.data(), kBlockSize) &&
        restored;
  restored = platform::FileSetLength(s.fileHandle, s.lengthBeforeChange) && restored;
  if (restored && s.syncWrites) restored = platform::FileSync(s.fileHandle);
  if (restored) restored = InvalidateJournal(s);
  for (const JournalImage& j : s.staged) DropCachedNode(s.nodeCache, j.block);
  Unstage(s);
  if (restored) s.journalLive = false;
  return RepairableFailure(s, true, s.lengthBeforeChange,
                           restored ? "write failed; the change was rolled back"
                                    : "write failed; it is rolled back before the next change",
                           0);
}

Status CommitJournaled(BlockStore& s) {
  std::sort(s.staged.begin(), s.staged.end(),
            [](const JournalImage& a, const JournalImage& b) { return a.block < b.block; });
  try {
    s.oldImages.clear();
    s.oldImages.push_back({1, s.headerOnDisk});
    for (const JournalImage& j : s.staged) {
      if (BlockOffset(j.block) + kBlockSize > s.lengthBeforeChange) continue;
      s.oldImages.push_back({j.block, {}});
      if (!ReadOldImage(s, j.block, s.oldImages.back().image)) {
        Unstage(s);
        return Refuse(Fault::kIoFailed, "block read failed", j.block);
      }
    }
    EncodeJournalBySector(FileNameOf(s.path), s.lengthBeforeChange, s.oldImages, s.fileLength,
                          s.staged, HeaderToWrite(s), s.journalBytes);
  } catch (const std::bad_alloc&) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "no memory for the change");
  }
  if (!s.journal.IsOpen()) {
    if (const Status created = CreateJournal(s); created.failed()) {
      Unstage(s);
      return created;
    }
  }
  if (!platform::FileWriteAt(s.journal, 0, s.journalBytes.data(), s.journalBytes.size()) ||
      (s.syncWrites && !platform::FileSync(s.journal))) {
    // Nothing of the index was overwritten.
    Unstage(s);
    return Refuse(Fault::kIoFailed, "journal write failed");
  }
  s.journalLive = true;
  // The header goes out with every journaled change, even one that leaves
  // its tree fields as they were: the count it carries then differs from
  // the one in this journal's image of it. So no two journals in a row
  // begin alike, and a write of the next one torn over this one, once it is
  // invalidated, never makes a whole journal of the older bytes again.
  const Block header = HeaderToWrite(s);
  bool written = true;
  for (const JournalImage& j : s.staged)
    if (written)
      written =
          platform::FileWriteAt(s.fileHandle, BlockOffset(j.block), j.image.data(), kBlockSize);
  if (written) written = platform::FileWriteAt(s.fileHandle, 0, header.data(), kHeaderWriteLength);
  if (written && s.syncWrites) written = platform::FileSync(s.fileHandle);
  if (!written) return RollBackFailedCommit(s);
  // With every change flushed, the journal stays as it is: the index is on
  // the disk with every block the journal says a finished change leaves, so
  // an open after a power loss finds it finished and undoes nothing, and
  // the next change's journal, flushed before its first overwrite, takes
  // its place. Otherwise it is invalidated: a change of one block, which
  // writes no journal, may follow and leave the file other than finished.
  if (s.syncWrites) {
    s.journalLive = false;
    Committed(s, header);
    return Status::Yes();
  }
  if (!InvalidateJournal(s)) {
    // The change is in the file, but its journal still says to undo it.
    // The call fails, so the change is undone: its journal says so, and
    // before the next change its old images go back as after a failed write.
    Detach(s);
    for (const JournalImage& j : s.staged) DropCachedNode(s.nodeCache, j.block);
    Unstage(s);
    return RepairableFailure(s, true, s.lengthBeforeChange,
                             "journal could not be invalidated; the change is undone", 0);
  }
  s.journalLive = false;
  Committed(s, header);
  return Status::Yes();
}

}  // namespace

void BeginChange(BlockStore& s) {
  s.changing = true;
  s.staged.clear();
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerBeforeChange.begin());
  s.lengthBeforeChange = s.fileLength;
}

Status CommitChange(BlockStore& s) {
  if (!s.changing) return Status::Yes();
  s.changing = false;
  if (s.staged.empty() && !TreeFieldsChanged(s)) return Status::Yes();
  if (s.readOnly) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "the index is open read-only");
  }
  if (const Status recovered = RecoverFailedWrite(s); recovered.failed()) {
    Unstage(s);
    return recovered;
  }
  const bool inPlace = s.staged.size() == 1 && !TreeFieldsChanged(s) && !s.syncWrites &&
                       BlockOffset(s.staged.front().block) + kBlockSize <= s.lengthBeforeChange;
  return inPlace ? CommitInPlace(s) : CommitJournaled(s);
}

Status RecoverFailedWrite(BlockStore& s) {
  if (!s.writeFailed) return Status::Yes();
  if (!s.repairable || s.readOnly || s.changing)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index");
  Detach(s);
  bool ok = true;
  for (const JournalImage& j : s.oldImages)
    ok =
        ok && platform::FileWriteAt(s.fileHandle, BlockOffset(j.block), j.image.data(), kBlockSize);
  if (ok && s.repairLength >= 0) ok = platform::FileSetLength(s.fileHandle, s.repairLength);
  if (ok) ok = platform::FileWriteAt(s.fileHandle, 0, s.headerOnDisk.data(), kBlockSize);
  if (ok && s.syncWrites) ok = platform::FileSync(s.fileHandle);
  // Only once the file is as before may its journal go.
  if (ok && s.journal.IsOpen()) ok = InvalidateJournal(s);
  int64_t length = 0;
  if (ok) ok = platform::FileLength(s.fileHandle, length);
  if (!ok)
    return Refuse(Fault::kIoFailed, "an earlier write failed, and the file cannot be put back yet");
  s.fileLength = length;
  ForgetNodes(s);
  std::copy_n(s.headerOnDisk.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  s.oldImages.clear();
  s.writeFailed = false;
  s.repairable = false;
  s.journalLive = false;
  s.repairLength = -1;
  return Status::Yes();
}

void AbortChange(BlockStore& s) {
  if (s.changing) Unstage(s);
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
