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

// The journal's path: beside the real file, its links and relative parts
// resolved, so that every path to one file finds the same journal.
std::string RealJournalPath(platform::FileSystem& files, const char* path) {
  std::string real;
  if (!files.AbsolutePath(path, real)) real = path;
  return JournalPath(real);
}

enum class Verdict : uint8_t {
  kNone,        // no journal of ours: absent, torn, invalidated or foreign
  kFinished,    // its change is in the file whole: nothing to undo
  kApplies,     // made by a change of exactly this file in its present state
  kStale,       // made for another copy or another state of the file
  kUntrusted,   // not to be used or removed: see `reason`
  kReadFailed,  // the index itself could not be read to check it
};

struct JournalCheck {
  Verdict verdict = Verdict::kNone;
  const char* reason = "";
  std::string path;  // of the journal
  int64_t length = 0;
  std::vector<JournalImage> images;
};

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

// What the journal beside the index open in `file` (at `path`) is to it.
JournalCheck CheckJournal(const platform::File& file, const char* path) {
  JournalCheck c;
  try {
    c.path = RealJournalPath(platform::FilesOf(file), path);
  } catch (const std::bad_alloc&) {
    c.verdict = Verdict::kReadFailed;
    return c;
  }
  std::vector<uint8_t> bytes;
  JournalFinish finish;
  Block header{};
  int64_t length = 0;
  try {
    switch (ReadJournalFile(file, c.path.c_str(), &bytes, c.reason, kMaxJournalLength)) {
      case JournalFile::kAbsent: return c;
      case JournalFile::kUntrusted: c.verdict = Verdict::kUntrusted; return c;
      case JournalFile::kRead: break;
    }
    const std::string_view journalName = FileNameOf(c.path);
    const std::string_view indexName =
        journalName.substr(0, journalName.size() - (JournalPath("").size()));
    if (!DecodeJournal(bytes, indexName, c.length, c.images, &finish)) return c;
  } catch (const std::bad_alloc&) {
    c.verdict = Verdict::kReadFailed;
    return c;
  }
  if (!platform::FileLength(file, length) ||
      !platform::FileReadAt(file, 0, header.data(), kBlockSize)) {
    c.verdict = Verdict::kReadFailed;
    return c;
  }
  // Made for an index of the same kind: the fields that never change match.
  const JournalImage* old = FindImage(c.images, 1);
  if (old == nullptr ||
      !std::equal(header.begin(), header.begin() + kRootNodeOffset, old->image.begin()) ||
      !std::equal(header.begin() + kSignatureOffset, header.begin() + kHeaderFieldsLength,
                  old->image.begin() + kSignatureOffset))
    return c;
  c.verdict = Verdict::kStale;
  c.reason = "a journal beside it was made for another state of the file (a restored copy, or one "
             "changed since); it was not applied";
  if (Finished(file, finish, header, length)) {
    c.verdict = Verdict::kFinished;
    return c;
  }
  if (length < c.length || (finish.known && length > finish.length) ||
      !HeaderInChange(header, old->image, finish))
    return c;
  bool readFailed = false;
  if (!BlocksInChange(file, c, finish, readFailed)) {
    if (readFailed) c.verdict = Verdict::kReadFailed;
    return c;
  }
  c.verdict = Verdict::kApplies;
  c.reason = "";
  return c;
}

// Removes the journal; under KARVO_SYNC=1 its removal is flushed too.
bool RemoveJournal(const platform::File& index, const std::string& path, bool sync) {
  platform::FileSystem& files = platform::FilesOf(index);
  return files.Remove(path.c_str()) && (!sync || files.SyncDirectoryOf(path.c_str()));
}

bool SyncRequested() {
  const char* sync = std::getenv("KARVO_SYNC");
  return sync != nullptr && std::strcmp(sync, "1") == 0;
}

// Undoes a change cut off part-way: its old images go back, the file back to
// its old length, and the journal is removed; a journal whose change is
// finished, or that belongs to another copy or state, is removed without
// undoing anything. False when a write failed (the journal is kept for the
// next try).
bool RollBack(const platform::File& file, const JournalCheck& c, bool& rolledBack) {
  if (c.verdict == Verdict::kNone) return true;
  if (c.verdict != Verdict::kApplies) return RemoveJournal(file, c.path, SyncRequested());
  for (const JournalImage& j : c.images)
    if (!platform::FileWriteAt(file, BlockOffset(j.block), j.image.data(), kBlockSize))
      return false;
  if (!platform::FileSetLength(file, c.length) || !platform::FileSync(file)) return false;
  rolledBack = true;
  return RemoveJournal(file, c.path, SyncRequested());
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

JournalState InspectJournal(const platform::File& file, const char* path, const char** reason) {
  const JournalCheck c = CheckJournal(file, path);
  if (reason != nullptr) *reason = c.reason;
  switch (c.verdict) {
    case Verdict::kApplies: return JournalState::kRollsBack;
    case Verdict::kStale: return JournalState::kStale;
    case Verdict::kUntrusted: return JournalState::kUntrusted;
    case Verdict::kReadFailed:
      if (reason != nullptr)
        *reason = "the journal beside it could not be checked against the file";
      return JournalState::kUntrusted;
    case Verdict::kNone:
    case Verdict::kFinished: break;
  }
  return JournalState::kNone;
}

bool HasValidJournal(const platform::File& file, const char* path) {
  return InspectJournal(file, path) == JournalState::kRollsBack;
}

bool CloseIndex(BlockStore& s) {
  if (!IsOpen(s)) return true;
  AbortChange(s);
  if (s.readOnly) {
    const bool closed = platform::FileClose(s.fileHandle);
    s.readOnly = false;
    s.overlay.clear();
    ForgetNodes(s);
    return closed;
  }
  // Changes whose writes failed were undone, or are undone now: a close
  // then leaves the file sound, without the open mark.
  if (s.writeFailed) (void)RecoverFailedWrite(s);
  bool ok = !s.writeFailed;
  // The full header with the fields as they are and the reserved bytes as
  // they were read: the open mark goes.
  if (ok) ok = platform::FileWriteAt(s.fileHandle, 0, s.headerBuffer.data(), kBlockSize);
  if (ok && s.syncWrites) ok = platform::FileSync(s.fileHandle);
  if (s.journal.IsOpen()) {
    platform::FileClose(s.journal);
    // A journal a failed commit left valid is the next open's to roll back.
    if (!s.journalLive) RemoveJournal(s.fileHandle, JournalPath(s.path), s.syncWrites);
  }
  ok = platform::FileClose(s.fileHandle) && ok;
  s.writeFailed = false;
  s.repairable = false;
  s.journalLive = false;
  ForgetNodes(s);
  return ok;
}

CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys, platform::FileSystem* files) {
  CloseIndex(s);
  if (OrderFor(keyLength) < 1) return CreateOutcome::kBadKeyLength;
  platform::File file;
  switch (platform::FilesOrReal(files).Create(fileName, file)) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kLocked: return CreateOutcome::kLocked;
    case platform::FileStatus::kTooManyFiles: return CreateOutcome::kTooManyFiles;
    default: return CreateOutcome::kCannotCreate;
  }
  s.headerBuffer = NewHeaderBlock(keyLength, uniqueKeys);
  bool journalGone = false;
  try {
    platform::FileSystem& created = platform::FilesOf(file);
    journalGone = created.Remove(RealJournalPath(created, fileName).c_str());
  } catch (const std::bad_alloc&) {
    journalGone = false;
  }
  const bool written =
      journalGone && platform::FileWriteAt(file, 0, s.headerBuffer.data(), kBlockSize);
  const bool closed = platform::FileClose(file);
  // The file holds a new index now: no node or position of its former
  // contents may be taken for one of it.
  ForgetNodes(s);
  s.hasFileId = false;
  return written && closed ? CreateOutcome::kCreated : CreateOutcome::kWriteFailed;
}

namespace {

OpenResult OpenAs(BlockStore& s, const char* fileName, const OpenOptions& options,
                  bool mayRecover) {
  CloseIndex(s);
  OpenResult result;
  platform::File file;
  platform::FileSystem& files = platform::FilesOrReal(options.files);
  auto openFile = [&] {
    return options.readOnly ? files.OpenShared(fileName, file) : files.Open(fileName, file);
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
    case platform::FileStatus::kNotRegular:
      result.outcome = OpenOutcome::kCannotOpen;
      result.detail = "not a regular file (a pipe, a socket or a device)";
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
  JournalCheck journal;
  try {
    journal = CheckJournal(file, fileName);
  } catch (const std::bad_alloc&) {
    return fail(OpenOutcome::kCannotOpen, "no memory");
  }
  switch (journal.verdict) {
    case Verdict::kUntrusted: return fail(OpenOutcome::kJournalUntrusted, journal.reason);
    case Verdict::kReadFailed:
      return fail(OpenOutcome::kReadFailed, "the journal beside it could not be checked");
    case Verdict::kStale: result.note = journal.reason; break;
    default: break;
  }
  // Old images of a journal that applies, read in place of the file's
  // blocks by a reader that cannot write the file.
  std::vector<JournalImage> overlay;
  if (options.readOnly) {
    Block header{};
    if (!platform::FileReadAt(file, 0, header.data(), kBlockSize))
      return fail(OpenOutcome::kReadFailed, "");
    const bool applies = journal.verdict == Verdict::kApplies;
    if (mayRecover && (applies || (SignatureAccepted(header) && HasOpenMark(header)))) {
      // A host died with the file open. A process that may write the file
      // mends it as a writer's open does, then reads it shared.
      platform::FileClose(file);
      OpenOptions writer = options;
      writer.readOnly = false;
      writer.waitMs = 0;
      const OpenResult mended = OpenAs(s, fileName, writer, false);
      if (mended.outcome == OpenOutcome::kOpened) {
        const bool closed = CloseIndex(s);
        OpenResult r = OpenAs(s, fileName, options, false);
        r.rolledBack = r.rolledBack || mended.rolledBack;
        r.recounted = r.recounted || (closed && mended.recounted);
        r.cutPartialBlock = r.cutPartialBlock || mended.cutPartialBlock;
        return r;
      }
      // It may not (a file or directory it cannot write, or another holder):
      // it reads the file as the journal restores it, writing nothing.
      return OpenAs(s, fileName, options, false);
    }
    if (applies) {
      overlay = std::move(journal.images);
      length = journal.length;
      const JournalImage* old = FindImage(overlay, 1);
      std::copy(old->image.begin(), old->image.end(), s.headerBuffer.begin());
    } else {
      s.headerBuffer = header;
    }
  } else {
    if (!RollBack(file, journal, result.rolledBack)) return fail(OpenOutcome::kRollbackFailed, "");
    if (result.rolledBack && !platform::FileLength(file, length))
      return fail(OpenOutcome::kReadFailed, "");
    if (!platform::FileReadAt(file, 0, s.headerBuffer.data(), kBlockSize))
      return fail(OpenOutcome::kReadFailed, "");
  }
  if (!SignatureAccepted(s.headerBuffer)) return fail(OpenOutcome::kNotAnIndex, "");
  HeaderFields header = ReadHeader(s.headerBuffer);
  if (const char* problem = HeaderProblem(header))
    return fail(OpenOutcome::kUnusableHeader, problem);
  // A host stopped while it extended the file can leave part of a block at
  // the end. When no block that far was ever handed out, nothing can refer
  // to it, and it goes (a reader reads the file without it). So does a
  // partial root of an empty index, whose first extension was cut short:
  // the root comes into being again as a zero block when it is first read.
  const int64_t whole = length / kBlockSize * kBlockSize;
  const bool emptyRootCut = whole == kBlockSize && header.rootNode == kFirstNodeBlock &&
                            header.nextNewNode == kFirstNodeBlock + 1 && header.freeListHead == 0;
  if (whole != length && (header.nextNewNode <= whole / kBlockSize + 1 || emptyRootCut)) {
    if (!options.readOnly) {
      if (!platform::FileSetLength(file, whole)) return fail(OpenOutcome::kReadFailed, "");
      result.cutPartialBlock = true;
    }
    length = whole;
  }
  // The journal's name is fixed now: a host that changes its working
  // directory later must not put it beside another file, and every path to
  // the file must find the same journal.
  try {
    if (!files.AbsolutePath(fileName, s.path)) s.path = fileName;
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
  s.repairable = false;
  s.repairLength = -1;
  s.journalLive = false;
  s.changing = false;
  s.readOnly = options.readOnly;
  s.overlay = std::move(overlay);
  s.syncWrites = SyncRequested();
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
    // A reader counts in memory only, and without a count it cannot read
    // the file exactly.
    int64_t count = 0;
    if (CountEntries(s, count)) {
      std::fill_n(s.headerBuffer.begin() + kOpenMarkOffset, kOpenMarkLength, uint8_t{0});
      PutU32(s.headerBuffer, kKeyCountOffset, static_cast<uint32_t>(count));
      result.recounted = !s.readOnly;
    } else if (s.readOnly) {
      s.fileHandle = platform::File{};
      s.readOnly = false;
      s.overlay.clear();
      ForgetNodes(s);
      return fail(OpenOutcome::kNeedsWriter,
                  "its last host ended without closing it, and its entries cannot be counted");
    }
  }
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  result.outcome = OpenOutcome::kOpened;
  return result;
}

}  // namespace

OpenResult OpenIndex(BlockStore& s, const char* fileName, const OpenOptions& options) {
  return OpenAs(s, fileName, options, true);
}

Status SyncHeader(BlockStore& s) {
  if (!IsOpen(s) || s.changing || s.readOnly) return Status::Yes();
  if (const Status recovered = RecoverFailedWrite(s); recovered.failed()) return recovered;
  if (std::memcmp(s.headerBuffer.data(), s.headerInFile.data(), kHeaderFieldsLength) == 0)
    return Status::Yes();
  if (!platform::FileWriteAt(s.fileHandle, 0, s.headerBuffer.data(), kHeaderFieldsLength)) {
    // The header goes back as the file held it before the next change.
    s.writeFailed = true;
    s.repairable = true;
    s.repairLength = -1;
    s.oldImages.clear();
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
    case OpenOutcome::kJournalUntrusted: return "not used";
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
