#include "storage/lifecycle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/process.h"
#include "storage/block_store_internal.h"

namespace karvo::storage {

platform::FileStatus OpenFileWaiting(const char* path, FileAccess access, int waitMs,
                                     platform::File& out, platform::FileSystem& files) {
  auto open = [&] {
    switch (access) {
      case FileAccess::kShared: return files.OpenShared(path, out);
      case FileAccess::kShareToWrite: return files.OpenForSharing(path, true, out);
      case FileAccess::kShareToRead: return files.OpenForSharing(path, false, out);
      case FileAccess::kWrite: break;
    }
    return files.Open(path, out);
  };
  platform::FileStatus status = open();
  for (int waited = 0; status == platform::FileStatus::kLocked && waited < waitMs;) {
    const int step = std::min(5, waitMs - waited);
    platform::SleepMilliseconds(step);
    waited += step;
    status = open();
  }
  return status;
}

namespace {

// A store that no longer holds a file shares none.
void EndSharing(StoreState& state) {
  if (state.headerView.IsMapped()) platform::UnmapHeader(state.fileHandle, state.headerView);
  state.shared = false;
  state.held = Hold::kNone;
  state.writing = false;
  state.stampKnown = false;
  state.countEntries = nullptr;
}

}  // namespace

bool CloseIndex(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!IsOpen(s)) return true;
  AbortChange(s);
  if (state.shared && !state.readOnly) {
    // Every commit left the file current; nothing is written without the
    // file taken, and the close's locks go with the file.
    if (state.headerView.IsMapped()) platform::UnmapHeader(state.fileHandle, state.headerView);
    CloseJournal(s);
    const bool closed = platform::FileClose(state.fileHandle);
    state.writeFailed = false;
    state.repairable = false;
    state.journalLive = false;
    EndSharing(state);
    ForgetNodes(s);
    return closed;
  }
  EndSharing(state);
  if (state.readOnly) {
    const bool closed = platform::FileClose(state.fileHandle);
    state.readOnly = false;
    state.overlay.clear();
    ForgetNodes(s);
    return closed;
  }
  // Changes whose writes failed were undone, or are undone now: a close
  // then leaves the file sound, without the open mark.
  if (state.writeFailed) (void)RecoverFailedWrite(s);
  bool ok = !state.writeFailed;
  // The full header with the fields as they are and the reserved bytes as
  // they were read: the open mark goes.
  if (ok) ok = platform::FileWriteAt(state.fileHandle, 0, state.headerBuffer.data(), kBlockSize);
  if (ok && state.syncWrites) ok = platform::FileSync(state.fileHandle);
  CloseJournal(s);
  ok = platform::FileClose(state.fileHandle) && ok;
  state.writeFailed = false;
  state.repairable = false;
  state.journalLive = false;
  ForgetNodes(s);
  return ok;
}

void AbandonIndex(BlockStore& s) {
  StoreState& state = Fields(s);
  // The child's copy of the parent's view goes; the parent's stays.
  if (state.headerView.IsMapped()) platform::UnmapHeader(state.fileHandle, state.headerView);
  platform::FileAbandon(state.fileHandle);
  platform::FileAbandon(state.journal);
  EndSharing(state);
  state.writeFailed = false;
  state.journalLive = false;
  state.readOnly = false;
  state.hasFileId = false;
  ForgetNodes(s);
}

CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys, platform::FileSystem* files) {
  StoreState& state = Fields(s);
  CloseIndex(s);
  if (OrderFor(keyLength) < 1) return CreateOutcome::kBadKeyLength;
  platform::File file;
  switch (platform::FilesOrReal(files).Create(fileName, file)) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kLocked: return CreateOutcome::kLocked;
    case platform::FileStatus::kTooManyFiles: return CreateOutcome::kTooManyFiles;
    default: return CreateOutcome::kCannotCreate;
  }
  state.headerBuffer = NewHeaderBlock(keyLength, uniqueKeys);
  bool journalGone = false;
  try {
    platform::FileSystem& created = platform::FilesOf(file);
    journalGone = created.Remove(RealJournalPath(created, fileName).c_str());
  } catch (const std::bad_alloc&) {
    journalGone = false;
  }
  const bool written =
      journalGone && platform::FileWriteAt(file, 0, state.headerBuffer.data(), kBlockSize);
  const bool closed = platform::FileClose(file);
  // The file holds a new index now: no node or position of its former
  // contents may be taken for one of it.
  ForgetNodes(s);
  state.hasFileId = false;
  return written && closed ? CreateOutcome::kCreated : CreateOutcome::kWriteFailed;
}

namespace {

// The one place the environment is read: KARVO_SYNC=1 asks that every
// commit, rollback and journal removal of the index be flushed to the disk.
bool SyncWritesRequested() {
  const char* sync = std::getenv("KARVO_SYNC");
  return sync != nullptr && std::strcmp(sync, "1") == 0;
}

// An open in progress: what it was asked and what its steps found so far.
struct Opening {
  const char* fileName = nullptr;
  OpenOptions options;
  EntryCounter countEntries = nullptr;
  bool syncWrites = false;
  platform::File file;
  int64_t length = 0;
  JournalCheck journal;
  // Old images of a journal that applies, read in place of the file's
  // blocks by a reader that cannot write the file.
  std::vector<JournalImage> overlay;
  OpenResult result;
};

// Ends an open whose file is open: the file is closed and the outcome set.
// False, so that a step returns it.
bool Refused(Opening& o, OpenOutcome outcome, const char* detail) {
  platform::FileClose(o.file);
  o.result.outcome = outcome;
  o.result.detail = detail;
  return false;
}

// Opens the file with the lock the open asks for, waiting for another
// holder's as long as asked, and measures it.
bool LockIndexFile(Opening& o) {
  const FileAccess access =
      o.options.shared ? (o.options.readOnly ? FileAccess::kShareToRead : FileAccess::kShareToWrite)
      : o.options.readOnly ? FileAccess::kShared
                           : FileAccess::kWrite;
  switch (OpenFileWaiting(o.fileName, access, o.options.waitMs, o.file,
                          platform::FilesOrReal(o.options.files))) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kNotFound: o.result.outcome = OpenOutcome::kNotFound; return false;
    case platform::FileStatus::kLocked: o.result.outcome = OpenOutcome::kLocked; return false;
    case platform::FileStatus::kTooManyFiles:
      o.result.outcome = OpenOutcome::kTooManyFiles;
      return false;
    case platform::FileStatus::kNotRegular:
      o.result.outcome = OpenOutcome::kCannotOpen;
      o.result.detail = "not a regular file (a pipe, a socket or a device)";
      return false;
    default: o.result.outcome = OpenOutcome::kCannotOpen; return false;
  }
  // A shared store holds the file for the open's checks only: alone, when
  // it may mend it, else with other readers.
  if (o.options.shared && TakeFileForOpen(o.file, !o.options.readOnly, o.options.waitMs).failed())
    return Refused(o, OpenOutcome::kLocked, "other holders kept the file for the whole wait");
  if (!platform::FileLength(o.file, o.length)) return Refused(o, OpenOutcome::kReadFailed, "");
  // A short file must not be accepted on the strength of an earlier header.
  if (o.length < kBlockSize) return Refused(o, OpenOutcome::kTooShort, "");
  return true;
}

// What the journal beside the file is to it; one that cannot be trusted or
// checked ends the open, one for another state of the file is noted.
bool CheckJournalBeside(Opening& o) {
  try {
    o.journal = CheckJournal(o.file, o.fileName, o.options.readOnly);
  } catch (const std::bad_alloc&) {
    return Refused(o, OpenOutcome::kCannotOpen, "no memory");
  }
  switch (o.journal.verdict) {
    case JournalVerdict::kUntrusted:
      return Refused(o, OpenOutcome::kJournalUntrusted, o.journal.reason);
    case JournalVerdict::kReadFailed:
      return Refused(o, OpenOutcome::kReadFailed, "the journal beside it could not be checked");
    case JournalVerdict::kStale: o.result.note = o.journal.reason; break;
    default: break;
  }
  return true;
}

// A writer undoes a change cut off part-way (and removes a journal that
// does not apply), then reads the header as the file now holds it.
bool RecoverForWriting(BlockStore& s, Opening& o) {
  if (!RollBackCutOffChange(o.file, o.journal, o.syncWrites, o.result.rolledBack))
    return Refused(o, OpenOutcome::kRollbackFailed, "");
  if (o.result.rolledBack && !platform::FileLength(o.file, o.length))
    return Refused(o, OpenOutcome::kReadFailed, "");
  if (!platform::FileReadAt(o.file, 0, Fields(s).headerBuffer.data(), kBlockSize))
    return Refused(o, OpenOutcome::kReadFailed, "");
  return true;
}

// A reader takes the file as the journal of a change cut off part-way
// restores it: its old images stand in for the file's blocks, in memory.
// Refused when they are more than a reader holds.
bool ReadAsJournalRestores(BlockStore& s, Opening& o, const Block& header) {
  StoreState& state = Fields(s);
  if (o.journal.verdict != JournalVerdict::kApplies) {
    state.headerBuffer = header;
    return true;
  }
  if (o.journal.tooManyImages)
    return Refused(o, OpenOutcome::kNeedsWriter,
                   "a transaction cut off part-way left more old images in its journal than a "
                   "reader holds in memory");
  o.overlay = std::move(o.journal.images);
  o.length = o.journal.length;
  const JournalImage* old = FindImage(o.overlay, 1);
  std::copy(old->image.begin(), old->image.end(), state.headerBuffer.begin());
  return true;
}

// Checks the header read into headerBuffer, cuts a partial block nothing
// refers to, and makes the file the store's open index.
bool AdoptHeader(BlockStore& s, Opening& o) {
  StoreState& state = Fields(s);
  if (!SignatureAccepted(state.headerBuffer)) return Refused(o, OpenOutcome::kNotAnIndex, "");
  const HeaderFields header = ReadHeader(state.headerBuffer);
  if (const char* problem = HeaderProblem(header))
    return Refused(o, OpenOutcome::kUnusableHeader, problem);
  // A host stopped while it extended the file can leave part of a block at
  // the end. When no block that far was ever handed out, nothing can refer
  // to it, and it goes (a reader reads the file without it). So does a
  // partial root of an empty index, whose first extension was cut short:
  // the root comes into being again as a zero block when it is first read.
  const int64_t whole = o.length / kBlockSize * kBlockSize;
  const bool emptyRootCut = whole == kBlockSize && header.rootNode == kFirstNodeBlock &&
                            header.nextNewNode == kFirstNodeBlock + 1 && header.freeListHead == 0;
  if (whole != o.length && (header.nextNewNode <= whole / kBlockSize + 1 || emptyRootCut)) {
    if (!o.options.readOnly) {
      if (!platform::FileSetLength(o.file, whole)) return Refused(o, OpenOutcome::kReadFailed, "");
      o.result.cutPartialBlock = true;
    }
    o.length = whole;
  }
  // The journal's name is fixed now: a host that changes its working
  // directory later must not put it beside another file, and every path to
  // the file must find the same journal.
  try {
    if (!platform::FilesOrReal(o.options.files).AbsolutePath(o.fileName, state.path))
      state.path = o.fileName;
  } catch (const std::bad_alloc&) {
    return Refused(o, OpenOutcome::kCannotOpen, "no memory");
  }

  platform::FileId id;
  const bool known = platform::FileIdentity(o.file, id);
  o.result.sameFile = known && state.hasFileId && id == state.fileId;
  state.fileId = id;
  state.hasFileId = known;

  state.fileHandle = o.file;
  state.geometry = GeometryOf(header);
  state.fileLength = o.length;
  state.headerInFile = state.headerBuffer;
  // A one-block commit of a sharing handle that was cut: its block is as
  // before, and so is the count (the header write that gives it comes with
  // the next change, or the close).
  if (PendingCommitCut(o.file, state.headerBuffer, o.length, o.overlay))
    PutU32(state.headerBuffer, kKeyCountOffset, PendingOf(state.headerBuffer).keyCountBefore);
  state.writeFailed = false;
  state.repairable = false;
  state.repairLength = -1;
  state.journalLive = false;
  state.changing = false;
  state.readOnly = o.options.readOnly;
  state.overlay = std::move(o.overlay);
  state.syncWrites = o.syncWrites;
  ForgetNodes(s);
  state.physicalMemory = platform::PhysicalMemoryBytes();
  SizeNodeCache(state.nodeCache, o.length, state.physicalMemory);
  return true;
}

// Its host changed the file and did not close it: keyCount may lag. The
// mark stays in the file until the close; once recounted, the reserved
// bytes in memory are those of a sound header, which the close writes. A
// recount cut short (a failed read, a damaged tree) keeps the mark in
// memory too, so that the close keeps it in the file and the next open
// recounts: the close must not write the lagging count as a sound one. A
// reader counts in memory only, and without a count it cannot read the
// file exactly.
bool RecountEntries(BlockStore& s, Opening& o) {
  StoreState& state = Fields(s);
  if (!HasOpenMark(state.headerBuffer)) return true;
  int64_t count = 0;
  if (o.countEntries != nullptr && o.countEntries(s, count)) {
    std::fill_n(state.headerBuffer.begin() + kOpenMarkOffset, kOpenMarkLength, uint8_t{0});
    PutU32(state.headerBuffer, kKeyCountOffset, static_cast<uint32_t>(count));
    o.result.recounted = !state.readOnly;
  } else if (state.readOnly) {
    state.fileHandle = platform::File{};
    state.readOnly = false;
    state.overlay.clear();
    ForgetNodes(s);
    return Refused(o, OpenOutcome::kNeedsWriter,
                   "its last host ended without closing it, and its entries cannot be counted");
  }
  return true;
}

OpenResult OpenAs(BlockStore& s, const char* fileName, const OpenOptions& options,
                  EntryCounter countEntries, bool mayRecover);

// A shared store's open ends with the file current and stamped (a writer
// writes the header when it is not: no salt yet, a count mended, a cut
// commit's count put back) and its locks let go of; the stamp is the one its
// node cache is true for.
bool ShareOpened(BlockStore& s, Opening& o) {
  StoreState& state = Fields(s);
  state.shared = true;
  state.countEntries = o.countEntries;
  const Block& file = state.headerInFile;
  // (A pending record whose block reached the file is no reason: it stays
  // until the next commit.)
  const bool stale =
      StampOf(file).salt == 0 || HasOpenMark(file) ||
      PendingOf(file).block == kJournaledCommitMark ||
      !std::equal(file.begin(), file.begin() + kHeaderFieldsLength, state.headerBuffer.begin());
  if (!state.readOnly && stale && WriteSharedHeader(s).failed()) {
    LetGoOfShareLocks(o.file);
    CloseIndex(s);
    o.result.outcome = OpenOutcome::kReadFailed;
    o.result.detail = "header could not be written";
    return false;
  }
  state.seenStamp = StampOf(state.headerInFile);
  state.stampKnown = StampTrusted(state, state.headerInFile);
  LetGoOfShareLocks(o.file);
  state.held = Hold::kNone;
  // Where the file system can map it, the header is looked at without a
  // system call from now on; else it is read.
  (void)platform::MapHeader(state.fileHandle, kStampEnd, state.headerView);
  return true;
}

// A reader finds a file its host left mid-change (a journal that applies, or
// the open mark). A process that may write the file mends it as a writer's
// open does, then reads it shared; one that may not (a file or directory it
// cannot write, or another holder) reads it as the journal restores it,
// writing nothing.
OpenResult MendThenRead(BlockStore& s, const char* fileName, const OpenOptions& options,
                        EntryCounter countEntries) {
  OpenOptions writer = options;
  writer.readOnly = false;
  writer.waitMs = 0;
  const OpenResult mended = OpenAs(s, fileName, writer, countEntries, false);
  if (mended.outcome != OpenOutcome::kOpened)
    return OpenAs(s, fileName, options, countEntries, false);
  const bool closed = CloseIndex(s);
  OpenResult r = OpenAs(s, fileName, options, countEntries, false);
  r.rolledBack = r.rolledBack || mended.rolledBack;
  r.recounted = r.recounted || (closed && mended.recounted);
  r.cutPartialBlock = r.cutPartialBlock || mended.cutPartialBlock;
  return r;
}

// A shared writer's open holds the file alone, waiting for the readers in
// flight, only when it has something to mend or to write: a journal beside
// the file, a host that ended with it open, a cut one-block commit, no
// change stamp yet, a partial block at the end. Otherwise it reads beside
// the readers and writes nothing.
bool TakeAloneToMend(Opening& o) {
  Block header{};
  if (!platform::FileReadAt(o.file, 0, header.data(), kBlockSize))
    return Refused(o, OpenOutcome::kReadFailed, "");
  const bool mend = o.journal.verdict != JournalVerdict::kNone || o.length % kBlockSize != 0 ||
                    (SignatureAccepted(header) &&
                     (HasOpenMark(header) || StampOf(header).salt == 0 ||
                      PendingOf(header).block == kJournaledCommitMark ||
                      PendingCommitCut(o.file, header, o.length / kBlockSize * kBlockSize)));
  if (!mend) return true;
  if (TakeFileAlone(o.file, o.options.waitMs).failed())
    return Refused(o, OpenOutcome::kLocked, "other holders kept the file for the whole wait");
  // Another writer may have mended or changed it in between.
  if (!platform::FileLength(o.file, o.length)) return Refused(o, OpenOutcome::kReadFailed, "");
  if (o.length < kBlockSize) return Refused(o, OpenOutcome::kTooShort, "");
  return CheckJournalBeside(o);
}

// The open in its steps: lock, check the journal, recover (or, for a
// reader, read as the journal restores), adopt the header, recount.
OpenResult OpenAs(BlockStore& s, const char* fileName, const OpenOptions& options,
                  EntryCounter countEntries, bool mayRecover) {
  CloseIndex(s);
  Opening o;
  o.fileName = fileName;
  o.options = options;
  o.countEntries = countEntries;
  o.syncWrites = options.durable || SyncWritesRequested();
  if (!LockIndexFile(o) || !CheckJournalBeside(o)) return o.result;
  if (options.readOnly) {
    Block header{};
    if (!platform::FileReadAt(o.file, 0, header.data(), kBlockSize)) {
      Refused(o, OpenOutcome::kReadFailed, "");
      return o.result;
    }
    const bool applies = o.journal.verdict == JournalVerdict::kApplies;
    if (mayRecover && (applies || (SignatureAccepted(header) && HasOpenMark(header)))) {
      platform::FileClose(o.file);
      return MendThenRead(s, fileName, options, countEntries);
    }
    if (!ReadAsJournalRestores(s, o, header)) return o.result;
  } else if ((options.shared && !TakeAloneToMend(o)) || !RecoverForWriting(s, o)) {
    return o.result;
  }
  if (!AdoptHeader(s, o) || !RecountEntries(s, o)) return o.result;
  if (options.shared && !ShareOpened(s, o)) return o.result;
  o.result.outcome = OpenOutcome::kOpened;
  return o.result;
}

}  // namespace

OpenResult OpenIndex(BlockStore& s, const char* fileName, const OpenOptions& options,
                     EntryCounter countEntries) {
  return OpenAs(s, fileName, options, countEntries, true);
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
