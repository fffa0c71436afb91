#include "storage/lifecycle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/process.h"

namespace karvo::storage {
namespace {

// A journal holds at most a few hundred images; a longer file is not one.
constexpr int64_t kMaxJournalLength = 1 << 20;

// Reads the journal of `path` and decodes it for the index open in `file`:
// valid, and made for an index of the same kind (the fields that never
// change match the header the file holds now).
bool ReadJournal(const platform::File& file, const char* path, int64_t& length,
                 std::vector<JournalImage>& images, JournalFinish& finish) {
  platform::File journal;
  if (platform::FileOpenForReading(JournalPath(path).c_str(), journal) != platform::FileStatus::kOk)
    return false;
  bool valid = false;
  int64_t journalLength = 0;
  Block header{};
  try {
    if (platform::FileLength(journal, journalLength) && journalLength <= kMaxJournalLength &&
        platform::FileReadAt(file, 0, header.data(), kBlockSize)) {
      std::vector<uint8_t> bytes(static_cast<size_t>(journalLength));
      valid = platform::FileReadAt(journal, 0, bytes.data(), bytes.size()) &&
              DecodeJournal(bytes, FileNameOf(path), length, images, &finish);
    }
  } catch (const std::bad_alloc&) {
    valid = false;
  }
  platform::FileClose(journal);
  if (!valid) return false;
  const auto old = std::find_if(images.begin(), images.end(),
                                [](const JournalImage& j) { return j.block == 1; });
  return old != images.end() &&
         std::equal(header.begin(), header.begin() + kRootNodeOffset, old->image.begin()) &&
         std::equal(header.begin() + kSignatureOffset, header.begin() + kHeaderFieldsLength,
                    old->image.begin() + kSignatureOffset);
}

// The file holds every block as the journal's change leaves it when
// finished, at the length it leaves: there is nothing to undo.
bool Finished(const platform::File& file, const JournalFinish& finish) {
  int64_t length = 0;
  if (!finish.known || !platform::FileLength(file, length) || length != finish.length) return false;
  Block block{};
  for (const auto& [n, checksum] : finish.blocks)
    if (!platform::FileReadAt(file, BlockOffset(n), block.data(), kBlockSize) ||
        FinishedChecksum(n, block) != checksum)
      return false;
  return true;
}

// A valid journal for the index in `file` whose change is not finished.
bool HasUnfinishedJournal(const platform::File& file, const char* path, int64_t& length,
                          std::vector<JournalImage>& images, bool& journalFound) {
  JournalFinish finish;
  journalFound = ReadJournal(file, path, length, images, finish);
  return journalFound && !Finished(file, finish);
}

// Undoes a change cut off part-way: its old images go back, the file back to
// its old length, and the journal is removed; a journal whose change is
// finished is removed without undoing anything. False when a write failed
// (the journal is kept for the next try).
bool RollBack(const platform::File& file, const char* path, bool& rolledBack) {
  int64_t length = 0;
  std::vector<JournalImage> images;
  bool found = false;
  if (!HasUnfinishedJournal(file, path, length, images, found))
    return !found || platform::FileRemove(JournalPath(path).c_str());
  for (const JournalImage& j : images)
    if (!platform::FileWriteAt(file, BlockOffset(j.block), j.image.data(), kBlockSize))
      return false;
  if (!platform::FileSetLength(file, length) || !platform::FileSync(file)) return false;
  rolledBack = true;
  return platform::FileRemove(JournalPath(path).c_str());
}

// Counts the entries of the tree, each node visited once at most; false when
// the walk meets damage (the count is then left as the header has it).
bool CountEntries(BlockStore& s, int64_t& count) {
  count = 0;
  // A root that has never been written holds no entries.
  if (s.fileLength <= kBlockSize) return true;
  try {
    std::vector<int32_t> pending{RootNode(s)};
    const int64_t blocks = s.fileLength / kBlockSize;
    for (int64_t visited = 0; !pending.empty(); ++visited) {
      if (visited > blocks) return false;
      const int32_t node = pending.back();
      pending.pop_back();
      if (LoadNode(s, node).failed()) return false;
      const int n = NodeCount(s);
      count += n;
      if (ChildAt(s, 0) != 0)
        for (int j = 0; j <= n; ++j) pending.push_back(ChildAt(s, j));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool HasValidJournal(const platform::File& file, const char* path) {
  int64_t length = 0;
  std::vector<JournalImage> images;
  bool found = false;
  return HasUnfinishedJournal(file, path, length, images, found);
}

bool CloseIndex(BlockStore& s) {
  if (!IsOpen(s)) return true;
  AbortChange(s);
  if (s.readOnly) {
    const bool closed = platform::FileClose(s.fileHandle);
    s.readOnly = false;
    ForgetNodes(s);
    return closed;
  }
  bool ok = !s.writeFailed;
  // The full header with the fields as they are and the reserved bytes as
  // they were read: the open mark goes.
  if (ok) ok = platform::FileWriteAt(s.fileHandle, 0, s.headerBuffer.data(), kBlockSize);
  if (ok && s.syncWrites) ok = platform::FileSync(s.fileHandle);
  if (s.journal.IsOpen()) {
    platform::FileClose(s.journal);
    // A journal a failed commit left valid is the next open's to roll back.
    if (!s.journalLive) platform::FileRemove(JournalPath(s.path).c_str());
  }
  ok = platform::FileClose(s.fileHandle) && ok;
  s.writeFailed = false;
  s.journalLive = false;
  ForgetNodes(s);
  return ok;
}

CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys) {
  CloseIndex(s);
  if (OrderFor(keyLength) < 1) return CreateOutcome::kBadKeyLength;
  platform::File file;
  switch (platform::FileCreate(fileName, file)) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kLocked: return CreateOutcome::kLocked;
    case platform::FileStatus::kTooManyFiles: return CreateOutcome::kTooManyFiles;
    default: return CreateOutcome::kCannotCreate;
  }
  s.headerBuffer = NewHeaderBlock(keyLength, uniqueKeys);
  const bool journalGone = platform::FileRemove(JournalPath(fileName).c_str());
  const bool written =
      journalGone && platform::FileWriteAt(file, 0, s.headerBuffer.data(), kBlockSize);
  const bool closed = platform::FileClose(file);
  // The file holds a new index now: no node or position of its former
  // contents may be taken for one of it.
  ForgetNodes(s);
  s.hasFileId = false;
  return written && closed ? CreateOutcome::kCreated : CreateOutcome::kWriteFailed;
}

OpenResult OpenIndex(BlockStore& s, const char* fileName, const OpenOptions& options) {
  CloseIndex(s);
  OpenResult result;
  platform::File file;
  auto openFile = [&] {
    return options.readOnly ? platform::FileOpenShared(fileName, file)
                            : platform::FileOpen(fileName, file);
  };
  platform::FileStatus status = openFile();
  // Waits for another holder's lock in short sleeps, up to the time asked.
  for (int waited = 0; status == platform::FileStatus::kLocked && waited < options.waitMs;) {
    const int step = std::min(5, options.waitMs - waited);
    platform::SleepMilliseconds(step);
    waited += step;
    status = openFile();
  }
  switch (status) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kNotFound: result.outcome = OpenOutcome::kNotFound; return result;
    case platform::FileStatus::kLocked: result.outcome = OpenOutcome::kLocked; return result;
    case platform::FileStatus::kTooManyFiles:
      result.outcome = OpenOutcome::kTooManyFiles;
      return result;
    default: result.outcome = OpenOutcome::kCannotOpen; return result;
  }
  auto fail = [&](OpenOutcome outcome, const char* detail) {
    platform::FileClose(file);
    result.outcome = outcome;
    result.detail = detail;
    return result;
  };
  int64_t length = 0;
  if (!platform::FileLength(file, length)) return fail(OpenOutcome::kReadFailed, "");
  // A short file must not be accepted on the strength of an earlier header.
  if (length < kBlockSize) return fail(OpenOutcome::kTooShort, "");
  if (options.readOnly) {
    // Only a writer may mend what a host that died left.
    Block header{};
    if (!platform::FileReadAt(file, 0, header.data(), kBlockSize))
      return fail(OpenOutcome::kReadFailed, "");
    if (HasValidJournal(file, fileName))
      return fail(OpenOutcome::kNeedsWriter,
                  "a change was cut off part-way; a writer's open rolls it back");
    if (SignatureAccepted(header) && HasOpenMark(header))
      return fail(OpenOutcome::kNeedsWriter,
                  "its last host ended without closing it; a writer's open recounts it");
  } else if (!RollBack(file, fileName, result.rolledBack))
    return fail(OpenOutcome::kRollbackFailed, "");
  if (result.rolledBack && !platform::FileLength(file, length))
    return fail(OpenOutcome::kReadFailed, "");
  if (!platform::FileReadAt(file, 0, s.headerBuffer.data(), kBlockSize))
    return fail(OpenOutcome::kReadFailed, "");
  if (!SignatureAccepted(s.headerBuffer)) return fail(OpenOutcome::kNotAnIndex, "");
  HeaderFields header = ReadHeader(s.headerBuffer);
  if (const char* problem = HeaderProblem(header))
    return fail(OpenOutcome::kUnusableHeader, problem);
  // A host stopped while it extended the file can leave part of a block at
  // the end. When no block that far was ever handed out, nothing can refer
  // to it, and it goes.
  const int64_t whole = length / kBlockSize * kBlockSize;
  if (whole != length && !options.readOnly && header.nextNewNode <= whole / kBlockSize + 1) {
    if (!platform::FileSetLength(file, whole)) return fail(OpenOutcome::kReadFailed, "");
    length = whole;
    result.cutPartialBlock = true;
  }
  // The journal's name is fixed now: a host that changes its working
  // directory later must not put it beside another file.
  try {
    if (!platform::AbsolutePath(fileName, s.path)) s.path = fileName;
  } catch (const std::bad_alloc&) {
    return fail(OpenOutcome::kCannotOpen, "no memory");
  }

  platform::FileId id;
  const bool known = platform::FileIdentity(file, id);
  result.sameFile = known && s.hasFileId && id == s.fileId;
  s.fileId = id;
  s.hasFileId = known;

  s.fileHandle = file;
  s.geometry = GeometryOf(header);
  s.fileLength = length;
  s.headerOnDisk = s.headerBuffer;
  s.writeFailed = false;
  s.journalLive = false;
  s.changing = false;
  s.readOnly = options.readOnly;
  const char* sync = std::getenv("KARVO_SYNC");
  s.syncWrites = sync != nullptr && std::strcmp(sync, "1") == 0;
  ForgetNodes(s);
  s.physicalMemory = platform::PhysicalMemoryBytes();
  SizeNodeCache(s.nodeCache, length, s.physicalMemory);
  if (HasOpenMark(s.headerBuffer)) {
    // Its host changed it and did not close it: keyCount may lag. The mark
    // stays in the file until the close; once recounted, the reserved bytes
    // in memory are those of a sound header, which the close writes. A
    // recount cut short (a failed read, a damaged tree) keeps the mark in
    // memory too, so that the close keeps it in the file and the next open
    // recounts: the close must not write the lagging count as a sound one.
    int64_t count = 0;
    if (CountEntries(s, count)) {
      std::fill_n(s.headerBuffer.begin() + kOpenMarkOffset, kOpenMarkLength, uint8_t{0});
      PutU32(s.headerBuffer, kKeyCountOffset, static_cast<uint32_t>(count));
      result.recounted = true;
    }
  }
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  result.outcome = OpenOutcome::kOpened;
  return result;
}

Status SyncHeader(BlockStore& s) {
  if (!IsOpen(s) || s.changing || s.readOnly) return Status::Yes();
  if (s.writeFailed)
    return Refuse(Fault::kIoFailed, "an earlier write failed; reopen the index", 1);
  if (std::memcmp(s.headerBuffer.data(), s.headerInFile.data(), kHeaderFieldsLength) == 0)
    return Status::Yes();
  if (!platform::FileWriteAt(s.fileHandle, 0, s.headerBuffer.data(), kHeaderFieldsLength)) {
    s.writeFailed = true;
    return Refuse(Fault::kIoFailed, "header write failed", 1);
  }
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerOnDisk.begin());
  return Status::Yes();
}

const char* Describe(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::kOpened: return "opened";
    case OpenOutcome::kNotFound: return "no such file";
    case OpenOutcome::kLocked: return "another process holds the index open";
    case OpenOutcome::kCannotOpen: return "cannot be opened for reading and writing";
    case OpenOutcome::kTooManyFiles: return "too many open files";
    case OpenOutcome::kTooShort: return "shorter than one 1024-byte block";
    case OpenOutcome::kNotAnIndex: return "not an index file (signature differs)";
    case OpenOutcome::kUnusableHeader: return "header cannot describe a usable index";
    case OpenOutcome::kReadFailed: return "header could not be read";
    case OpenOutcome::kRollbackFailed:
      return "an interrupted change could not be rolled back from its journal";
    case OpenOutcome::kNeedsWriter: return "needs a writer's open first";
  }
  return "unknown outcome";
}

const char* Describe(CreateOutcome outcome) {
  switch (outcome) {
    case CreateOutcome::kCreated: return "created";
    case CreateOutcome::kBadKeyLength: return "key length must be 0 to 501";
    case CreateOutcome::kLocked: return "another process holds the file open";
    case CreateOutcome::kCannotCreate: return "cannot be created";
    case CreateOutcome::kTooManyFiles: return "too many open files";
    case CreateOutcome::kWriteFailed: return "header could not be written";
  }
  return "unknown outcome";
}

}  // namespace karvo::storage
