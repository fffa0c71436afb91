// The change half of the block store, and the one home of its journal. A
// change's staged images are committed here (in place, or with the old
// images in the journal beside the index first), rolled back when a write
// fails, and the file is put back before the next change after a failure;
// the header is written through between calls. At open, the journal found
// beside the index is checked here (finished, applies, stale, untrusted)
// and the change it records undone.
// Not thread-safe: the api layer serialises every call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "storage/block_store.h"
#include "storage/block_store_internal.h"

namespace karvo::storage {

Status WriteFailed(BlockStore& s, const char* detail, int32_t block) {
  StoreState& state = Fields(s);
  state.writeFailed = true;
  state.repairable = false;
  int64_t length = 0;
  if (platform::FileLength(state.fileHandle, length)) state.fileLength = length;
  return Refuse(Fault::kIoFailed, detail, block);
}

Status RepairableFailure(BlockStore& s, bool withImages, int64_t length, const char* detail,
                         int32_t block) {
  StoreState& state = Fields(s);
  const Status failed = WriteFailed(s, detail, block);
  if (!withImages) state.oldImages.clear();
  state.repairLength = length;
  state.repairable = true;
  return failed;
}

namespace {

// Opens the journal at `path` beside the open index `index` when it is to be
// trusted (see JournalFile): on kRead `journal` is open, to be closed by the
// caller.
JournalFile OpenJournalFile(const platform::File& index, const char* path, platform::File& journal,
                            const char*& reason) {
  reason = "";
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
  if (!platform::FileOwnerOf(journal, owner) || !platform::FileOwnerOf(index, indexOwner)) {
    reason = "the owner of the journal beside it cannot be told; it is left as it is";
  } else if (owner.user != indexOwner.user && owner.user != files.CurrentUser()) {
    reason = "the journal beside it belongs to a user other than the index's owner; it is left "
             "as it is";
  } else {
    return JournalFile::kRead;
  }
  platform::FileClose(journal);
  return JournalFile::kUntrusted;
}

constexpr const char* kJournalUnreadable =
    "the journal beside it could not be read; it is left as it is";

}  // namespace

JournalFile ReadJournalFile(const platform::File& index, const char* path,
                            std::vector<uint8_t>* bytes, const char*& reason, int64_t maxLength) {
  platform::File journal;
  const JournalFile opened = OpenJournalFile(index, path, journal, reason);
  if (opened != JournalFile::kRead) return opened;
  JournalFile result = JournalFile::kRead;
  if (bytes != nullptr) {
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
      reason = kJournalUnreadable;
      result = JournalFile::kUntrusted;
    }
  }
  platform::FileClose(journal);
  return result;
}

namespace {

// Puts the header and the length back as they were before the change.
void Unstage(BlockStore& s) {
  StoreState& state = Fields(s);
  state.changing = false;
  state.staged.Clear();
  Detach(s);
  std::copy(state.headerBeforeChange.begin(), state.headerBeforeChange.end(),
            state.headerBuffer.begin());
  state.fileLength = state.lengthBeforeChange;
}

// keyCount is the one header field a change may leave behind in the file.
bool TreeFieldsChanged(const BlockStore& s) {
  const StoreState& state = Fields(s);
  const auto& now = state.headerBuffer;
  const auto& file = state.headerInFile;
  return !std::equal(now.begin(), now.begin() + kKeyCountOffset, file.begin()) ||
         !std::equal(now.begin() + kKeyCountOffset + 4, now.begin() + kHeaderFieldsLength,
                     file.begin() + kKeyCountOffset + 4);
}

// The header as a change writes it. A store that holds its file alone
// writes the fields, then the open mark, and zeroes a change stamp it found
// (so that its changes are never taken for the stamped state). A shared
// store leaves the file current: the fields, keyCount included, no open
// mark, and the stamp advanced; no pending record (CommitInPlace sets one).
Block HeaderToWrite(const BlockStore& s) {
  const StoreState& state = Fields(s);
  Block header = state.headerBuffer;
  std::fill(header.begin() + kOpenMarkOffset, header.begin() + kStampEnd, uint8_t{0});
  if (state.shared) {
    PutU64(header, kStampSaltOffset, state.commitSalt);
    PutU64(header, kStampCounterOffset, GetU64(state.headerInFile, kStampCounterOffset) + 1);
  } else {
    std::copy(kOpenMark.begin(), kOpenMark.end(), header.begin() + kOpenMarkOffset);
  }
  return header;
}

// The bytes of block 1 a change writes: up to the stamp's end while the
// file has one or the store shares it.
size_t HeaderWriteLength(const BlockStore& s) {
  const StoreState& state = Fields(s);
  return state.shared || HasStampBytes(state.headerInFile) ? kStampEnd : kHeaderWriteLength;
}

// The header fields differ from the file's so that it must be written.
// keyCount alone does not count while the file carries the open mark: there
// it may lag, and the next open recounts.
bool HeaderFieldsChanged(const BlockStore& s) {
  const StoreState& state = Fields(s);
  return TreeFieldsChanged(s) ||
         (!HasOpenMark(state.headerInFile) && GetU32(state.headerBuffer, kKeyCountOffset) !=
                                                  GetU32(state.headerInFile, kKeyCountOffset));
}

// What the change staged is in the file: the cache takes the new images.
void Committed(BlockStore& s) {
  StoreState& state = Fields(s);
  Detach(s);
  for (const JournalImage& j : state.staged) CacheNode(state.nodeCache, j.block, j.image);
  state.staged.Clear();
}

// `header` is in the file, as far as HeaderWriteLength: the stamp too, which
// a shared store now knows its cache true for.
void HeaderWritten(BlockStore& s, const Block& header) {
  StoreState& state = Fields(s);
  const size_t length = HeaderWriteLength(s);
  std::copy_n(header.begin(), length, state.headerInFile.begin());
  // The reserved bytes a close writes from headerBuffer follow the file's.
  std::copy(header.begin() + kStampSaltOffset, header.begin() + kStampEnd,
            state.headerBuffer.begin() + kStampSaltOffset);
  if (state.shared) {
    state.seenStamp = StampOf(header);
    state.stampKnown = true;
  }
}

// The same, with `header` written too.
void CommittedWithHeader(BlockStore& s, const Block& header) {
  HeaderWritten(s, header);
  Committed(s);
}

bool ReadOldImage(BlockStore& s, int32_t n, Block& out);

// Before a shared store's journaled commit (or first spill) overwrites a
// block: the stamp advanced and the commit mark in the header, so that a
// taker whose stamp is no longer the file's looks for the journal, and one
// whose stamp still is need not. Only the stamp's bytes: the fields stay as
// the journal's old header has them.
bool MarkJournaledCommit(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.shared) return true;
  Block header = HeaderToWrite(s);
  PutPending(header, {kJournaledCommitMark, 0, 0});
  if (!platform::FileWriteAt(state.fileHandle, kStampSaltOffset, header.data() + kStampSaltOffset,
                             kStampEnd - kStampSaltOffset))
    return false;
  // The counter the final header write advances from.
  std::copy(header.begin() + kStampSaltOffset, header.begin() + kStampEnd,
            state.headerInFile.begin() + kStampSaltOffset);
  return true;
}

Status CommitInPlace(BlockStore& s) {
  StoreState& state = Fields(s);
  const JournalImage& j = state.staged.front();
  // The block's image as the file holds it, to write back if the write fails
  // part-way; on a warm index it is in the cache.
  try {
    state.oldImages.resize(1);
  } catch (const std::bad_alloc&) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "no memory for the change");
  }
  state.oldImages.front().block = j.block;
  if (!ReadOldImage(s, j.block, state.oldImages.front().image)) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "block read failed", j.block);
  }
  if (state.shared) {
    // The header first, current and naming the block with its new image's
    // checksum: a taker that finds the block otherwise knows the write was
    // cut, and reads the count from before.
    Block header = HeaderToWrite(s);
    PutPending(header, {j.block, FinishedChecksum(j.block, j.image),
                        GetU32(state.headerBeforeChange, kKeyCountOffset)});
    if (!platform::FileWriteAt(state.fileHandle, 0, header.data(), kStampEnd)) {
      Unstage(s);
      return RepairableFailure(s, false, -1, "header write failed", 1);
    }
    HeaderWritten(s, header);
  } else if (!HasOpenMark(state.headerInFile) || HasStampBytes(state.headerInFile)) {
    const Block header = HeaderToWrite(s);
    const size_t length = HeaderWriteLength(s);
    if (!platform::FileWriteAt(state.fileHandle, kOpenMarkOffset, header.data() + kOpenMarkOffset,
                               length - kOpenMarkOffset)) {
      Unstage(s);
      return RepairableFailure(s, false, -1, "header write failed", 1);
    }
    std::copy(header.begin() + kOpenMarkOffset, header.begin() + static_cast<ptrdiff_t>(length),
              state.headerInFile.begin() + kOpenMarkOffset);
    std::copy(header.begin() + kStampSaltOffset, header.begin() + kStampEnd,
              state.headerBuffer.begin() + kStampSaltOffset);
  }
  if (!platform::FileWriteAt(state.fileHandle, BlockOffset(j.block), j.image.data(), kBlockSize)) {
    // The block may now hold the old bytes, the new ones or a mixture: the
    // old image goes back, and the call fails as if it had not run.
    bool restored = false;
    if (state.oldImages.size() == 1)
      restored = platform::FileWriteAt(state.fileHandle, BlockOffset(j.block),
                                       state.oldImages.front().image.data(), kBlockSize);
    if (!restored) {
      Detach(s);
      DropCachedNode(state.nodeCache, j.block);
    }
    Unstage(s);
    return RepairableFailure(s, true, state.lengthBeforeChange,
                             restored ? "block write failed; the block was written back as it was"
                                      : "block write failed",
                             j.block);
  }
  Committed(s);
  return Status::Yes();
}

// The image block n has in the file now.
bool ReadOldImage(BlockStore& s, int32_t n, Block& out) {
  StoreState& state = Fields(s);
  if (n == 1) {
    out = state.headerInFile;
    return true;
  }
  if (const Block* cached = FindCachedNode(state.nodeCache, n)) {
    out = *cached;
    return true;
  }
  return platform::FileReadAt(state.fileHandle, BlockOffset(n), out.data(), kBlockSize);
}

// Journals up to this size are invalidated by zeroing them, larger ones by
// cutting the file to nothing.
constexpr size_t kJournalZeroedBytes = size_t{64} << 10;

// A journal is made invalid by writing zero bytes over all of it, its magic
// first: a torn write of the next one can never make a whole journal of
// older bytes again, and no old image of a key stays readable in it. (One
// write into pages the file already has; cutting its length instead made
// every change allocate them again, a third slower.) A large transaction's
// journal is cut to nothing instead: writing its zeros costs as much as
// writing it did, and the file would keep the transaction's size until the
// handle closes. No older bytes are left to make a whole journal of.
bool InvalidateJournal(BlockStore& s) {
  StoreState& state = Fields(s);
  if (state.journalBytes.size() > kJournalZeroedBytes)
    return platform::FileSetLength(state.journal, 0);
  std::fill(state.journalBytes.begin(), state.journalBytes.end(), uint8_t{0});
  return platform::FileWriteAt(state.journal, 0, state.journalBytes.data(),
                               state.journalBytes.size());
}

// Creates the journal beside the index, exclusively. A file already there
// (a journal from before this open, which the open has checked) is the
// index owner's own only when it is a regular file of that owner or of
// this user: then it goes and the journal takes its place; anything else is
// left as it is and no journal is made.
Status CreateJournal(BlockStore& s) {
  StoreState& state = Fields(s);
  const std::string path = JournalPath(state.path);
  platform::FileSystem& files = platform::FilesOf(state.fileHandle);
  platform::FileStatus created = files.CreateBeside(path.c_str(), state.fileHandle, state.journal);
  const char* reason = "";
  if (created == platform::FileStatus::kExists &&
      ReadJournalFile(state.fileHandle, path.c_str(), nullptr, reason) == JournalFile::kRead &&
      files.Remove(path.c_str()))
    created = files.CreateBeside(path.c_str(), state.fileHandle, state.journal);
  if (created != platform::FileStatus::kOk)
    return Refuse(
        Fault::kIoFailed,
        created == platform::FileStatus::kExists || created == platform::FileStatus::kNotRegular
            ? "a file the index's owner did not make has the journal's name"
            : "the journal cannot be created beside the index");
  if (state.syncWrites && !files.SyncDirectoryOf(path.c_str())) {
    platform::FileClose(state.journal);
    files.Remove(path.c_str());
    return Refuse(Fault::kIoFailed, "the journal's directory could not be flushed");
  }
  return Status::Yes();
}

// Writes the old images of a journaled commit back and cuts the file to
// `length`, the header's image last: until every block is as the old
// header says, the header keeps the commit's mark (and its advanced
// stamp), so that no sharer takes the file for the state before.
bool WriteBackJournaled(const platform::File& file, std::span<const JournalImage> images,
                        int64_t length) {
  bool restored = true;
  const JournalImage* header = nullptr;
  for (const JournalImage& j : images) {
    if (j.block == 1) {
      header = &j;
      continue;
    }
    restored =
        platform::FileWriteAt(file, BlockOffset(j.block), j.image.data(), kBlockSize) && restored;
  }
  restored = restored && platform::FileSetLength(file, length);
  if (restored && header != nullptr)
    restored = platform::FileWriteAt(file, 0, header->image.data(), kBlockSize);
  return restored;
}

// A write of the change failed after its journal was written: the old images
// go back now, and the file to its old length. Nothing more is written until
// the index is reopened; if the rollback itself fails, the journal stays for
// that open.
Status RollBackFailedCommit(BlockStore& s) {
  StoreState& state = Fields(s);
  Detach(s);
  bool restored = WriteBackJournaled(state.fileHandle, state.oldImages, state.lengthBeforeChange);
  if (restored && state.syncWrites) restored = platform::FileSync(state.fileHandle);
  if (restored) restored = InvalidateJournal(s);
  for (const JournalImage& j : state.staged) DropCachedNode(state.nodeCache, j.block);
  Unstage(s);
  if (restored) state.journalLive = false;
  return RepairableFailure(s, true, state.lengthBeforeChange,
                           restored ? "write failed; the change was rolled back"
                                    : "write failed; it is rolled back before the next change",
                           0);
}

// Blocks per write of a run of neighbouring staged images.
constexpr size_t kRunBlocks = 128;

// Writes the staged images over their blocks. REQUIRES: sorted by block.
// With `inRuns`, neighbouring blocks go out together, a run at a time: a
// transaction writes mostly blocks past the old end, one after another.
// (A change of one call writes a block at a time, as it always has.)
bool WriteStaged(BlockStore& s, bool inRuns) {
  StoreState& state = Fields(s);
  const std::span<const JournalImage> images = state.staged.All();
  for (size_t k = 0; k < images.size();) {
    size_t run = 1;
    while (inRuns && k + run < images.size() && run < kRunBlocks &&
           images[k + run].block == images[k].block + static_cast<int32_t>(run))
      ++run;
    const int64_t at = BlockOffset(images[k].block);
    if (run == 1) {
      if (!platform::FileWriteAt(state.fileHandle, at, images[k].image.data(), kBlockSize))
        return false;
    } else {
      try {
        state.runBytes.resize(kRunBlocks * kBlockSize);
      } catch (const std::bad_alloc&) {
        run = 1;
        if (!platform::FileWriteAt(state.fileHandle, at, images[k].image.data(), kBlockSize))
          return false;
        ++k;
        continue;
      }
      for (size_t r = 0; r < run; ++r)
        std::memcpy(state.runBytes.data() + r * kBlockSize, images[k + r].image.data(), kBlockSize);
      if (!platform::FileWriteAt(state.fileHandle, at, state.runBytes.data(), run * kBlockSize))
        return false;
    }
    k += run;
  }
  return true;
}

Status CommitJournaled(BlockStore& s, bool inRuns) {
  StoreState& state = Fields(s);
  state.staged.SortByBlock();
  try {
    state.oldImages.clear();
    state.oldImages.push_back({1, state.headerInFile});
    for (const JournalImage& j : state.staged) {
      if (BlockOffset(j.block) + kBlockSize > state.lengthBeforeChange) continue;
      state.oldImages.push_back({j.block, {}});
      if (!ReadOldImage(s, j.block, state.oldImages.back().image)) {
        Unstage(s);
        return Refuse(Fault::kIoFailed, "block read failed", j.block);
      }
    }
    EncodeJournalBySector(FileNameOf(state.path), state.lengthBeforeChange, state.oldImages,
                          state.fileLength, state.staged.All(), HeaderToWrite(s),
                          state.journalBytes);
  } catch (const std::bad_alloc&) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "no memory for the change");
  }
  if (!state.journal.IsOpen()) {
    if (const Status created = CreateJournal(s); created.failed()) {
      Unstage(s);
      return created;
    }
  }
  if (!platform::FileWriteAt(state.journal, 0, state.journalBytes.data(),
                             state.journalBytes.size()) ||
      (state.syncWrites && !platform::FileSync(state.journal))) {
    // Nothing of the index was overwritten.
    Unstage(s);
    return Refuse(Fault::kIoFailed, "journal write failed");
  }
  state.journalLive = true;
  // The header goes out with every journaled change, even one that leaves
  // its tree fields as they were: the count it carries then differs from
  // the one in this journal's image of it. So no two journals in a row
  // begin alike, and a write of the next one torn over this one, once it is
  // invalidated, never makes a whole journal of the older bytes again.
  bool written = MarkJournaledCommit(s);
  const Block header = HeaderToWrite(s);
  if (written) written = WriteStaged(s, inRuns);
  if (written)
    written = platform::FileWriteAt(state.fileHandle, 0, header.data(), HeaderWriteLength(s));
  if (written && state.syncWrites) written = platform::FileSync(state.fileHandle);
  if (!written) return RollBackFailedCommit(s);
  // With every change flushed, the journal stays as it is: the index is on
  // the disk with every block the journal says a finished change leaves, so
  // an open after a power loss finds it finished and undoes nothing, and
  // the next change's journal, flushed before its first overwrite, takes
  // its place. Otherwise it is invalidated: a change of one block, which
  // writes no journal, may follow and leave the file other than finished.
  if (state.syncWrites) {
    state.journalLive = false;
    CommittedWithHeader(s, header);
    return Status::Yes();
  }
  if (!InvalidateJournal(s)) {
    // The change is in the file, but its journal still says to undo it.
    // The call fails, so the change is undone: its journal says so, and
    // before the next change its old images go back as after a failed write.
    Detach(s);
    for (const JournalImage& j : state.staged) DropCachedNode(state.nodeCache, j.block);
    Unstage(s);
    return RepairableFailure(s, true, state.lengthBeforeChange,
                             "journal could not be invalidated; the change is undone", 0);
  }
  state.journalLive = false;
  CommittedWithHeader(s, header);
  return Status::Yes();
}

// ---- a transaction past its budget: the appended journal -------------------

// The k-th record of the appended journal `journal`, read whole.
using Record = std::array<uint8_t, kJournalRecordLength>;
bool ReadRecord(const platform::File& journal, const AppendedHeader& h, uint32_t k, Record& out) {
  return platform::FileReadAt(journal, RecordOffset(h, k), out.data(), out.size());
}

// The k-th record as an old image into `out`, or as the commit's, the header
// it writes into `header`; false when it cannot be read or is not one.
bool ReadImageRecord(const platform::File& journal, const AppendedHeader& h, uint32_t k,
                     JournalImage& out) {
  Record record{};
  return ReadRecord(journal, h, k, record) && DecodeImageRecord(record, h.salt, k, h.length, out);
}
bool ReadCommitRecord(const platform::File& journal, const AppendedHeader& h, uint32_t k,
                      Block& header) {
  Record record{};
  return ReadRecord(journal, h, k, record) && DecodeCommitRecord(record, h.salt, k, header);
}

// Writes the old images of the journal's first `records` records back over
// their blocks of `file`, the latest first, so that the first image of a
// block is the one that stays.
bool WriteBackOldImages(const platform::File& journal, const AppendedHeader& h, uint32_t records,
                        const platform::File& file) {
  JournalImage old;
  for (uint32_t k = records; k >= 1; --k)
    if (!ReadImageRecord(journal, h, k, old) ||
        !platform::FileWriteAt(file, BlockOffset(old.block), old.image.data(), kBlockSize))
      return false;
  return true;
}

// Records per write of the journal.
constexpr size_t kRecordBatch = 64;

uint64_t NewSalt(const StoreState& state) {
  // Different for every journal of the process (the counter) and, with the
  // clock and the state's address, from those of other processes.
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ reinterpret_cast<uintptr_t>(&state);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// Writes the appended journal's header: from here on the journal is the
// next open's to roll back, until it is invalidated.
Status BeginAppendedJournal(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.journal.IsOpen()) {
    if (const Status created = CreateJournal(s); created.failed()) return created;
  }
  StoreState::Spill& spill = state.spill;
  try {
    spill.header.salt = NewSalt(state);
    spill.header.length = state.lengthBeforeChange;
    spill.header.oldHeader = state.headerInFile;
    EncodeAppendedHeader(FileNameOf(state.path), spill.header, state.recordBytes);
    spill.journaled.assign(static_cast<size_t>(state.lengthBeforeChange / kBlockSize) + 1, false);
  } catch (const std::bad_alloc&) {
    return Refuse(Fault::kIoFailed, "no memory for the transaction");
  }
  spill.header.headerLength = state.recordBytes.size();
  spill.records = 0;
  // Live before the write: a torn header is no journal, a whole one undoes
  // the blocks written after it.
  state.journalLive = true;
  spill.begun = true;
  if (!platform::FileWriteAt(state.journal, 0, state.recordBytes.data(), state.recordBytes.size()))
    return Refuse(Fault::kIoFailed, "journal write failed");
  return Status::Yes();
}

// Appends the old images of the staged blocks that stood in the file when
// the transaction began and have none in the journal yet, and for a commit
// (`commitHeader`: the header it writes) the commit's record after them;
// flushed with syncWrites, so that no block is overwritten before its old
// image is on the disk, nor the header before the commit's record.
Status JournalOldImages(BlockStore& s, const Block* commitHeader = nullptr) {
  StoreState& state = Fields(s);
  StoreState::Spill& spill = state.spill;
  try {
    state.recordBytes.resize(kRecordBatch * kJournalRecordLength);
  } catch (const std::bad_alloc&) {
    return Refuse(Fault::kIoFailed, "no memory for the transaction");
  }
  size_t pending = 0;
  bool wrote = false;
  auto flushBatch = [&] {
    if (pending == 0) return true;
    const int64_t at = RecordOffset(spill.header, spill.records + 1);
    if (!platform::FileWriteAt(state.journal, at, state.recordBytes.data(),
                               pending * kJournalRecordLength))
      return false;
    spill.records += static_cast<uint32_t>(pending);
    pending = 0;
    wrote = true;
    return true;
  };
  JournalImage old;
  for (const JournalImage& j : state.staged) {
    if (BlockOffset(j.block) + kBlockSize > spill.header.length) continue;
    const auto n = static_cast<size_t>(j.block);
    if (spill.journaled[n]) continue;
    old.block = j.block;
    if (!ReadOldImage(s, j.block, old.image))
      return Refuse(Fault::kIoFailed, "block read failed", j.block);
    EncodeImageRecord(spill.header.salt, spill.records + static_cast<uint32_t>(pending) + 1, old,
                      state.recordBytes.data() + pending * kJournalRecordLength);
    spill.journaled[n] = true;
    if (++pending == kRecordBatch && !flushBatch())
      return Refuse(Fault::kIoFailed, "journal write failed");
  }
  if (!flushBatch()) return Refuse(Fault::kIoFailed, "journal write failed");
  if (commitHeader != nullptr) {
    // Not counted among the records: a rollback writes back old images only.
    const uint32_t k = spill.records + 1;
    EncodeCommitRecord(spill.header.salt, k, *commitHeader, state.recordBytes.data());
    const int64_t at = RecordOffset(spill.header, k);
    if (!platform::FileWriteAt(state.journal, at, state.recordBytes.data(), kJournalRecordLength))
      return Refuse(Fault::kIoFailed, "journal write failed");
    wrote = true;
  }
  if (wrote && state.syncWrites && !platform::FileSync(state.journal))
    return Refuse(Fault::kIoFailed, "journal flush failed");
  return Status::Yes();
}

// Zero bytes over the appended journal's header make it no journal (with
// syncWrites, on the disk); its records go with the file's length.
bool InvalidateAppendedJournal(BlockStore& s) {
  StoreState& state = Fields(s);
  try {
    state.recordBytes.assign(state.spill.header.headerLength, uint8_t{0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!platform::FileWriteAt(state.journal, 0, state.recordBytes.data(),
                             state.recordBytes.size()) ||
      (state.syncWrites && !platform::FileSync(state.journal)))
    return false;
  // The old images need not stay on the disk; a journal that keeps its
  // length is still invalid.
  (void)platform::FileSetLength(state.journal, 0);
  state.journalBytes.clear();
  return true;
}

// Puts the file back as it was when the transaction began: the journal's
// old images (latest first, so that the first image of a block is the one
// that stays), the length, the header; then the journal goes. The
// transaction is over either way. False when a write failed: nothing more
// is written until a reopen, whose open rolls the journal back.
bool RollBackSpilled(BlockStore& s) {
  StoreState& state = Fields(s);
  StoreState::Spill& spill = state.spill;
  ForgetNodes(s);
  bool ok = WriteBackOldImages(state.journal, spill.header, spill.records, state.fileHandle);
  ok = ok && platform::FileSetLength(state.fileHandle, spill.header.length) &&
       platform::FileWriteAt(state.fileHandle, 0, spill.header.oldHeader.data(), kBlockSize) &&
       (!state.syncWrites || platform::FileSync(state.fileHandle)) && InvalidateAppendedJournal(s);
  state.headerInFile = spill.header.oldHeader;
  Unstage(s);
  state.transaction = false;
  spill.begun = false;
  if (!ok) {
    (void)WriteFailed(s, "the transaction could not be rolled back", 0);
    return false;
  }
  state.journalLive = false;
  return true;
}

// A write of a transaction that spilled failed: it is rolled back whole.
Status SpillFailed(BlockStore& s, const Status& cause) {
  if (!Fields(s).spill.begun) {
    // Nothing of the index was overwritten.
    Unstage(s);
    Fields(s).transaction = false;
    return cause;
  }
  if (RollBackSpilled(s))
    return Refuse(cause.fault, "write failed; the transaction was rolled back", cause.block);
  return Refuse(cause.fault,
                "write failed; the transaction is rolled back when the index is next opened",
                cause.block);
}

// Writes the staged images out over their blocks, their old images (and for
// a commit its record, see JournalOldImages) in the journal first. A
// failure rolls the transaction back whole.
Status WriteOutStaged(BlockStore& s, const Block* commitHeader) {
  StoreState& state = Fields(s);
  state.staged.SortByBlock();
  if (!state.spill.begun) {
    if (const Status begun = BeginAppendedJournal(s); begun.failed()) return SpillFailed(s, begun);
    if (!MarkJournaledCommit(s))
      return SpillFailed(s, Refuse(Fault::kIoFailed, "header write failed", 1));
  }
  if (const Status journaled = JournalOldImages(s, commitHeader); journaled.failed())
    return SpillFailed(s, journaled);
  if (!WriteStaged(s, true)) return SpillFailed(s, Refuse(Fault::kIoFailed, "block write failed"));
  return Status::Yes();
}

// A spill: the staged images go out, and the node cache takes them.
Status SpillStaged(BlockStore& s) {
  if (const Status written = WriteOutStaged(s, nullptr); written.failed()) return written;
  Committed(s);
  return Status::Yes();
}

// The commit of a transaction that spilled, or that stages more than a
// journal read whole may hold: what is still staged is journaled and
// written as a spill is, then the header; the journal is invalidated.
Status CommitAppended(BlockStore& s) {
  StoreState& state = Fields(s);
  const Block header = HeaderToWrite(s);
  if (const Status written = WriteOutStaged(s, &header); written.failed()) return written;
  if (!platform::FileWriteAt(state.fileHandle, 0, header.data(), HeaderWriteLength(s)) ||
      (state.syncWrites && !platform::FileSync(state.fileHandle)))
    return SpillFailed(s, Refuse(Fault::kIoFailed, "write failed"));
  if (!InvalidateAppendedJournal(s)) {
    // The transaction is in the file, but its journal still says to undo
    // it: it is undone, and the call fails.
    return SpillFailed(s, Refuse(Fault::kIoFailed, "journal could not be invalidated"));
  }
  state.journalLive = false;
  state.spill.begun = false;
  CommittedWithHeader(s, header);
  return Status::Yes();
}

// Inside a transaction, at the end of each call: past its budget, the
// staged images go out.
Status KeepWithinBudget(BlockStore& s) {
  StoreState& state = Fields(s);
  const size_t bytes = state.staged.size() * sizeof(JournalImage);
  if (bytes <= state.transactionBudget) {
    // Room for the whole budget at once, once the transaction is more than
    // small: the array never holds two copies of itself while it grows.
    if (state.staged.size() >= kMaxJournalImages)
      state.staged.Reserve(state.transactionBudget / sizeof(JournalImage) + kMaxJournalImages);
    return Status::Yes();
  }
  // A shared store spills only with the readers out, and then keeps them
  // out until the transaction ends; while they keep the file the spill is
  // put off to a later call.
  if (const Status taken = TakeFileForWriting(s); taken.failed())
    return taken.fault == Fault::kBusy ? Status::Yes() : taken;
  return SpillStaged(s);
}

}  // namespace

void BeginChange(BlockStore& s) {
  StoreState& state = Fields(s);
  // A call inside a transaction adds to the transaction's change.
  if (state.transaction) return;
  state.changing = true;
  state.staged.Clear();
  std::copy_n(state.headerBuffer.begin(), kHeaderFieldsLength, state.headerBeforeChange.begin());
  state.lengthBeforeChange = state.fileLength;
}

namespace {

// Commits the change staged so far (see CommitChange); `inRuns` for the
// commit of a transaction.
Status CommitStaged(BlockStore& s, bool inRuns) {
  StoreState& state = Fields(s);
  state.changing = false;
  if (state.staged.empty() && !TreeFieldsChanged(s)) return Status::Yes();
  if (state.readOnly) {
    Unstage(s);
    return Refuse(Fault::kIoFailed, "the index is open read-only");
  }
  if (const Status taken = TakeFileForWriting(s); taken.failed()) {
    Unstage(s);
    return taken;
  }
  Status done = RecoverFailedWrite(s);
  if (done.failed()) {
    Unstage(s);
  } else {
    const bool inPlace =
        state.staged.size() == 1 && !TreeFieldsChanged(s) && !state.syncWrites &&
        BlockOffset(state.staged.front().block) + kBlockSize <= state.lengthBeforeChange;
    done = inPlace ? CommitInPlace(s) : CommitJournaled(s, inRuns);
  }
  EndCommitWriting(s);
  return done;
}

}  // namespace

Status CommitChange(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.changing) return Status::Yes();
  // A call inside a transaction commits nothing yet, unless its images
  // outgrow the budget.
  if (state.transaction) return KeepWithinBudget(s);
  return CommitStaged(s, false);
}

Status RecoverFailedWrite(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.writeFailed) return Status::Yes();
  if (!state.repairable || state.readOnly || state.changing)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index");
  if (state.shared && !state.writing) {
    if (const Status taken = TakeFileForWriting(s); taken.failed()) return taken;
    const Status recovered = RecoverFailedWrite(s);
    EndWriting(s);
    return recovered;
  }
  Detach(s);
  bool ok = true;
  for (const JournalImage& j : state.oldImages)
    ok = ok &&
         platform::FileWriteAt(state.fileHandle, BlockOffset(j.block), j.image.data(), kBlockSize);
  if (ok && state.repairLength >= 0)
    ok = platform::FileSetLength(state.fileHandle, state.repairLength);
  if (ok) ok = platform::FileWriteAt(state.fileHandle, 0, state.headerInFile.data(), kBlockSize);
  if (ok && state.syncWrites) ok = platform::FileSync(state.fileHandle);
  // Only once the file is as before may its journal go.
  if (ok && state.journal.IsOpen()) ok = InvalidateJournal(s);
  int64_t length = 0;
  if (ok) ok = platform::FileLength(state.fileHandle, length);
  if (!ok)
    return Refuse(Fault::kIoFailed, "an earlier write failed, and the file cannot be put back yet");
  state.fileLength = length;
  ForgetNodes(s);
  state.oldImages.clear();
  state.writeFailed = false;
  state.repairable = false;
  state.journalLive = false;
  state.repairLength = -1;
  return Status::Yes();
}

void AbortChange(BlockStore& s) {
  StoreState& state = Fields(s);
  // A change that fails inside a transaction takes the whole of it along.
  state.transaction = false;
  if (state.spill.begun) {
    (void)RollBackSpilled(s);
    EndWriting(s);
    return;
  }
  if (state.changing) Unstage(s);
  EndWriting(s);
}

Status BeginTransaction(BlockStore& s) {
  StoreState& state = Fields(s);
  // Put back now, while no change is in progress to stop it.
  if (const Status recovered = RecoverFailedWrite(s); recovered.failed()) return recovered;
  BeginChange(s);
  state.transaction = true;
  state.spill.begun = false;
  state.spill.records = 0;
  return Status::Yes();
}

Status CommitTransaction(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.transaction) return Status::Yes();
  // The readers out first: when they keep the file, nothing is written and
  // the transaction stays open, whole.
  if (state.changing && !state.readOnly && (!state.staged.empty() || TreeFieldsChanged(s))) {
    if (const Status taken = TakeFileForWriting(s); taken.failed()) return taken;
  }
  state.transaction = false;
  if (state.changing && (state.spill.begun || state.staged.size() >= kMaxJournalImages)) {
    state.changing = false;
    const Status done = CommitAppended(s);
    EndCommitWriting(s);
    return done;
  }
  if (!state.changing) {
    EndCommitWriting(s);
    return Status::Yes();
  }
  return CommitStaged(s, true);
}

void RollBackTransaction(BlockStore& s) {
  if (Fields(s).transaction) AbortChange(s);
}

void SetTransactionBudget(BlockStore& s, size_t bytes) {
  Fields(s).transactionBudget = bytes == 0 ? kDefaultTransactionBudget : bytes;
}

void CloseJournal(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.journal.IsOpen()) return;
  platform::FileClose(state.journal);
  // A journal a failed commit left valid is the next open's to roll back.
  if (!state.journalLive)
    RemoveJournal(state.fileHandle, JournalPath(state.path), state.syncWrites);
}

void EndSharedJournal(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.journal.IsOpen()) return;
  platform::FileClose(state.journal);
  if (!state.journalLive)
    (void)RemoveJournal(state.fileHandle, JournalPath(state.path), state.syncWrites);
}

Status WriteSharedHeader(BlockStore& s) {
  StoreState& state = Fields(s);
  const uint64_t salt = StampOf(state.headerInFile).salt;
  state.commitSalt = salt != 0 ? salt : NewStampSalt();
  const Block header = HeaderToWrite(s);
  if (!platform::FileWriteAt(state.fileHandle, 0, header.data(), kStampEnd) ||
      (state.syncWrites && !platform::FileSync(state.fileHandle)))
    return Refuse(Fault::kIoFailed, "header write failed", 1);
  HeaderWritten(s, header);
  return Status::Yes();
}

Status SyncHeader(BlockStore& s) {
  StoreState& state = Fields(s);
  // A shared store's commits leave the header current.
  if (!IsOpen(s) || state.changing || state.readOnly || state.shared) return Status::Yes();
  if (const Status recovered = RecoverFailedWrite(s); recovered.failed()) return recovered;
  if (!HeaderFieldsChanged(s)) return Status::Yes();
  if (!platform::FileWriteAt(state.fileHandle, 0, state.headerBuffer.data(), kHeaderFieldsLength)) {
    // The header goes back as the file held it before the next change.
    state.writeFailed = true;
    state.repairable = true;
    state.repairLength = -1;
    state.oldImages.clear();
    return Refuse(Fault::kIoFailed, "header write failed", 1);
  }
  std::copy_n(state.headerBuffer.begin(), kHeaderFieldsLength, state.headerInFile.begin());
  return Status::Yes();
}

// ---- the journal an open finds ------------------------------------------

namespace {

// A journal holds the old image of at most every block of the file, and a
// checksum of each block the change writes; a file much longer than the
// index is not one, and is not read.
int64_t MaxJournalLength(const platform::File& file) {
  int64_t length = 0;
  if (!platform::FileLength(file, length)) length = 0;
  return (int64_t{1} << 20) + 2 * length;
}

bool SameHalf(const Block& a, const Block& b, int half) {
  const std::ptrdiff_t at = std::ptrdiff_t{half} * kSectorSize;
  return std::equal(a.begin() + at, a.begin() + at + kSectorSize, b.begin() + at);
}

bool HalfIsNew(const Block& now, const JournalFinish& finish, size_t k, int half) {
  return SectorChecksum(std::span<const uint8_t>(now).subspan(
             static_cast<size_t>(half) * kSectorSize, kSectorSize)) ==
         finish.halves[k][static_cast<size_t>(half)];
}

// The header fields the file holds are those before the change, those after
// it, or (a torn header write) each byte one or the other.
bool HeaderInChange(const Block& now, const Block& old, const JournalFinish& finish) {
  const auto fields = [](const auto& b) {
    return std::span<const uint8_t>(b).first(kHeaderFieldsLength);
  };
  if (std::ranges::equal(fields(now), fields(old))) return true;
  if (!finish.known) return false;
  if (!finish.bySector) {
    const auto it = std::find_if(finish.blocks.begin(), finish.blocks.end(),
                                 [](const auto& b) { return b.first == 1; });
    return it != finish.blocks.end() && FinishedChecksum(1, now) == it->second;
  }
  for (int i = 0; i < kHeaderFieldsLength; ++i)
    if (now[static_cast<size_t>(i)] != old[static_cast<size_t>(i)] &&
        now[static_cast<size_t>(i)] != finish.header[static_cast<size_t>(i)])
      return false;
  return true;
}

// Every node block the change writes holds, half by half, its old image or
// its new one; a block the change adds past the old end may hold anything.
// Reads blocks of `file`; false when one cannot be read (`readFailed`).
bool BlocksInChange(const platform::File& file, const JournalCheck& c, const JournalFinish& finish,
                    bool& readFailed) {
  Block now{};
  for (size_t k = 0; k < finish.blocks.size(); ++k) {
    const auto [n, checksum] = finish.blocks[k];
    if (n < kFirstNodeBlock || BlockOffset(n) + kBlockSize > c.length) continue;
    if (!platform::FileReadAt(file, BlockOffset(n), now.data(), kBlockSize)) {
      readFailed = true;
      return false;
    }
    const JournalImage* old = FindImage(c.images, n);
    if (finish.bySector) {
      for (int half = 0; half < 2; ++half)
        if (!(old != nullptr && SameHalf(now, old->image, half)) &&
            !HalfIsNew(now, finish, k, half))
          return false;
    } else if (FinishedChecksum(n, now) != checksum &&
               !(old != nullptr &&
                 (SameHalf(now, old->image, 0) || SameHalf(now, old->image, 1)))) {
      // Without checksums per half, a block that keeps half of its old image
      // is taken for one whose write was torn.
      return false;
    }
  }
  return true;
}

// The file holds every block as the journal's change leaves it when
// finished, at the length it leaves: there is nothing to undo.
bool Finished(const platform::File& file, const JournalFinish& finish, const Block& header,
              int64_t length) {
  if (!finish.known || length != finish.length) return false;
  if (finish.bySector && !std::equal(finish.header.begin(), finish.header.end(), header.begin()))
    return false;
  Block block{};
  for (size_t k = 0; k < finish.blocks.size(); ++k) {
    const auto [n, checksum] = finish.blocks[k];
    if (!platform::FileReadAt(file, BlockOffset(n), block.data(), kBlockSize)) return false;
    if (finish.bySector ? !HalfIsNew(block, finish, k, 0) || !HalfIsNew(block, finish, k, 1)
                        : FinishedChecksum(n, block) != checksum)
      return false;
  }
  return true;
}

// The name of the index a journal at `journalPath` belongs to.
std::string_view IndexNameOf(std::string_view journalPath) {
  const std::string_view journalName = FileNameOf(journalPath);
  return journalName.substr(0, journalName.size() - (JournalPath("").size()));
}

// The verdict on an appended journal, open in `journal` (`journalLength`
// bytes long), for the index in `file`: read a record at a time, the whole
// ones up to the first that is torn or not of this journal. Its old images
// go into c.images only for a reader, and only up to kMaxOverlayImages.
void CheckAppendedJournal(const platform::File& file, const platform::File& journal,
                          int64_t journalLength, JournalCheck& c, bool forReader) {
  std::vector<uint8_t> start(
      static_cast<size_t>(std::min<int64_t>(journalLength, kMaxAppendedHeaderLength)));
  if (!platform::FileReadAt(journal, 0, start.data(), start.size())) {
    c.verdict = JournalVerdict::kUntrusted;
    c.reason = kJournalUnreadable;
    return;
  }
  if (!DecodeAppendedHeader(start, IndexNameOf(c.path), c.header)) return;
  std::vector<uint8_t>().swap(start);
  Block header{};
  int64_t length = 0;
  if (!platform::FileLength(file, length) ||
      !platform::FileReadAt(file, 0, header.data(), kBlockSize)) {
    c.verdict = JournalVerdict::kReadFailed;
    return;
  }
  // Made for an index of the same kind: the fields that never change match.
  const Block& old = c.header.oldHeader;
  if (!std::equal(header.begin(), header.begin() + kRootNodeOffset, old.begin()) ||
      !std::equal(header.begin() + kSignatureOffset, header.begin() + kHeaderFieldsLength,
                  old.begin() + kSignatureOffset))
    return;
  c.appended = true;
  c.length = c.header.length;
  c.verdict = JournalVerdict::kStale;
  c.reason = "a journal beside it was made for another state of the file (a restored copy, or one "
             "changed since); it was not applied";
  // A transaction only ever adds to the file before its commit.
  if (length < c.header.length) return;
  const int64_t most = (journalLength - static_cast<int64_t>(c.header.headerLength)) /
                       static_cast<int64_t>(kJournalRecordLength);
  JournalImage image;
  c.tooManyImages = false;
  for (uint32_t k = 1;
       k <= static_cast<uint64_t>(most) && ReadImageRecord(journal, c.header, k, image); ++k) {
    c.records = k;
    if (!forReader) continue;
    if (k > kMaxOverlayImages) {
      c.tooManyImages = true;
      std::vector<JournalImage>().swap(c.images);
    } else {
      if (c.images.empty()) c.images.push_back({1, c.header.oldHeader});
      c.images.push_back(image);
    }
  }
  if (forReader && c.images.empty() && !c.tooManyImages)
    c.images.push_back({1, c.header.oldHeader});
  // The header fields are the journal's, until the commit's record is in it;
  // then each byte is the journal's or the commit's (a torn header write).
  Block committing{};
  const bool committed = ReadCommitRecord(journal, c.header, c.records + 1, committing);
  for (int i = 0; i < kHeaderFieldsLength; ++i) {
    const auto at = static_cast<size_t>(i);
    if (header[at] != old[at] && !(committed && header[at] == committing[at])) return;
  }
  c.verdict = JournalVerdict::kApplies;
  c.reason = "";
}

// When the journal beside the index opens as an appended one, its verdict
// into `c` (true); false for one of the forms read whole, or none.
bool IsAppendedJournalAt(const platform::File& file, JournalCheck& c, bool forReader) {
  platform::File journal;
  if (OpenJournalFile(file, c.path.c_str(), journal, c.reason) != JournalFile::kRead) {
    c.reason = "";
    return false;
  }
  std::array<uint8_t, kJournalMagicLength> magic{};
  int64_t journalLength = 0;
  const bool known = platform::FileLength(journal, journalLength);
  const bool appended =
      known && journalLength >= kJournalMagicLength && journalLength <= MaxJournalLength(file) &&
      platform::FileReadAt(journal, 0, magic.data(), magic.size()) && IsAppendedJournal(magic);
  if (appended) {
    try {
      CheckAppendedJournal(file, journal, journalLength, c, forReader);
    } catch (const std::bad_alloc&) {
      c.verdict = JournalVerdict::kReadFailed;
    }
  }
  platform::FileClose(journal);
  return appended;
}

// Undoes the transaction of an appended journal that applies: its old images
// go back (latest first, so that the first image of a block stays), the
// length and the header as at its begin.
bool RollBackAppended(const platform::File& file, const JournalCheck& c) {
  platform::File journal;
  const char* reason = "";
  if (OpenJournalFile(file, c.path.c_str(), journal, reason) != JournalFile::kRead) return false;
  const bool ok = WriteBackOldImages(journal, c.header, c.records, file);
  platform::FileClose(journal);
  return ok && platform::FileSetLength(file, c.header.length) &&
         platform::FileWriteAt(file, 0, c.header.oldHeader.data(), kBlockSize) &&
         platform::FileSync(file);
}

}  // namespace

std::string RealJournalPath(platform::FileSystem& files, const char* path) {
  std::string real;
  if (!files.AbsolutePath(path, real)) real = path;
  return JournalPath(real);
}

JournalCheck CheckJournal(const platform::File& file, const char* path, bool forReader) {
  JournalCheck c;
  try {
    c.path = RealJournalPath(platform::FilesOf(file), path);
  } catch (const std::bad_alloc&) {
    c.verdict = JournalVerdict::kReadFailed;
    return c;
  }
  if (IsAppendedJournalAt(file, c, forReader)) return c;
  std::vector<uint8_t> bytes;
  JournalFinish finish;
  Block header{};
  int64_t length = 0;
  try {
    switch (ReadJournalFile(file, c.path.c_str(), &bytes, c.reason, MaxJournalLength(file))) {
      case JournalFile::kAbsent: return c;
      case JournalFile::kUntrusted: c.verdict = JournalVerdict::kUntrusted; return c;
      case JournalFile::kRead: break;
    }
    const std::string_view journalName = FileNameOf(c.path);
    const std::string_view indexName =
        journalName.substr(0, journalName.size() - (JournalPath("").size()));
    if (!DecodeJournal(bytes, indexName, c.length, c.images, &finish)) return c;
  } catch (const std::bad_alloc&) {
    c.verdict = JournalVerdict::kReadFailed;
    return c;
  }
  if (!platform::FileLength(file, length) ||
      !platform::FileReadAt(file, 0, header.data(), kBlockSize)) {
    c.verdict = JournalVerdict::kReadFailed;
    return c;
  }
  // Made for an index of the same kind: the fields that never change match.
  const JournalImage* old = FindImage(c.images, 1);
  if (old == nullptr ||
      !std::equal(header.begin(), header.begin() + kRootNodeOffset, old->image.begin()) ||
      !std::equal(header.begin() + kSignatureOffset, header.begin() + kHeaderFieldsLength,
                  old->image.begin() + kSignatureOffset))
    return c;
  c.verdict = JournalVerdict::kStale;
  c.reason = "a journal beside it was made for another state of the file (a restored copy, or one "
             "changed since); it was not applied";
  if (Finished(file, finish, header, length)) {
    c.verdict = JournalVerdict::kFinished;
    return c;
  }
  if (length < c.length || (finish.known && length > finish.length) ||
      !HeaderInChange(header, old->image, finish))
    return c;
  bool readFailed = false;
  if (!BlocksInChange(file, c, finish, readFailed)) {
    if (readFailed) c.verdict = JournalVerdict::kReadFailed;
    return c;
  }
  c.verdict = JournalVerdict::kApplies;
  c.reason = "";
  return c;
}

bool RemoveJournal(const platform::File& index, const std::string& path, bool sync) {
  platform::FileSystem& files = platform::FilesOf(index);
  return files.Remove(path.c_str()) && (!sync || files.SyncDirectoryOf(path.c_str()));
}

bool RollBackCutOffChange(const platform::File& file, const JournalCheck& c, bool syncWrites,
                          bool& rolledBack) {
  if (c.verdict == JournalVerdict::kNone) return true;
  if (c.verdict != JournalVerdict::kApplies) return RemoveJournal(file, c.path, syncWrites);
  if (c.appended) {
    if (!RollBackAppended(file, c)) return false;
    rolledBack = true;
    return RemoveJournal(file, c.path, syncWrites);
  }
  if (!WriteBackJournaled(file, c.images, c.length) || !platform::FileSync(file)) return false;
  rolledBack = true;
  return RemoveJournal(file, c.path, syncWrites);
}

JournalState InspectJournal(const platform::File& file, const char* path, const char** reason) {
  const JournalCheck c = CheckJournal(file, path);
  if (reason != nullptr) *reason = c.reason;
  switch (c.verdict) {
    case JournalVerdict::kApplies: return JournalState::kRollsBack;
    case JournalVerdict::kStale: return JournalState::kStale;
    case JournalVerdict::kUntrusted: return JournalState::kUntrusted;
    case JournalVerdict::kReadFailed:
      if (reason != nullptr)
        *reason = "the journal beside it could not be checked against the file";
      return JournalState::kUntrusted;
    case JournalVerdict::kNone:
    case JournalVerdict::kFinished: break;
  }
  return JournalState::kNone;
}

bool HasValidJournal(const platform::File& file, const char* path) {
  return InspectJournal(file, path) == JournalState::kRollsBack;
}

}  // namespace karvo::storage
