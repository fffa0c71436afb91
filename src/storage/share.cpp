// Taking and letting go of a file shared with other processes. A take holds
// the byte-range locks of file.h ("sharing") for a reader or the one writer,
// then looks at the header: when its stamp is what this store last saw,
// what it holds of the file is still true; otherwise its nodes go (all but
// those a single one-block commit since left as they were), and the header,
// the length and what the last writer left part-way (a journal, a cut
// one-block commit, a host that ended with the file open) are taken again. A writer's commit raises
// its locks here (TakeFileForWriting).
//
// A reader holds kShared shared for its call. A writer holds kReserved
// alone while it stages (only the kReserved holder writes the file, readers
// never do, and whoever mends a file takes kReserved first), and takes
// kPending and kShared exclusive beside it in one step for its commit; they
// all go in one step at the let-go that ends the call.
//
// A read may also take no lock at all (TryReadUnlocked), answered from what
// the store holds alone, when the header's bytes from the open mark through
// the pending record are those this store validated. That is enough because
// every change a shared writer makes to the file writes the header before
// any block:
//   - a one-block commit writes the header (stamp advanced, the pending
//     record naming the block) and then the block;
//   - a journaled commit, and a transaction's first spill, write the stamp
//     advanced with the journaled-commit mark, then blocks (new blocks past
//     the end among them: the file grows only after the header moved), then
//     the final header; later spills write blocks under that mark;
//   - a rollback (of a failed commit, a spilled transaction, or by the next
//     taker of a commit cut off) writes the old images and cuts the length
//     first, and the old header, whose stamp may be one a store validated,
//     last: by then every block is as that stamp says;
//   - a failed write is put back under the stamp the failed commit wrote,
//     which no store validated;
//   - a shared writer's open writes only the header (a stamp); the next
//     taker's settlement of a cut one-block commit writes nothing.
// Handles that hold the file alone cannot write it while a shared open
// holds kOpen; a reader's open that stamped nothing (salt 0, no shared
// writer ever came) keeps that all-zero stamp as good as any: the first
// shared writer's open writes a salt before anything else. So bytes equal
// to those validated mean no block changed since, and the store's nodes,
// which are images of that state only, answer as the file stands at the
// moment of the comparison. A torn view of a header being written is either
// unequal (the locked path then) or equal to the old bytes, the state before
// that write. Nothing is read from the file without a lock: a load that
// would is refused and the read goes again the locked way, so a dead
// writer's part-done blocks are never seen.
// Not thread-safe: the api layer serialises every call.
#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <random>
#include <thread>

#include "storage/block_store.h"
#include "storage/block_store_internal.h"

namespace karvo::storage {
namespace {

using Clock = std::chrono::steady_clock;
using platform::FileStatus;
using platform::LockMode;
using platform::ShareLock;

Clock::time_point DeadlineAfter(int waitMs) {
  return Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
}

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits a little before the next try, never past `deadline`; false when the
// time is up. Whoever holds a lock in the way mostly holds it for one call,
// a few microseconds: the first tries only give the processor up (a commit's
// writes take microseconds, and a reader that slept through them meets the
// next commit's), the next ones come every tenth of a millisecond, later
// ones every millisecond.
bool PauseBefore(Clock::time_point deadline, int& tries) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  if (++tries <= 20) {
    std::this_thread::yield();
    return true;
  }
  const auto pause =
      tries <= 120 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000);
  std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
  return true;
}

FileStatus Set(const platform::File& f, ShareLock lock, LockMode mode) {
  return platform::SetShareLock(f, lock, mode);
}

// Sets `lock` to `mode`, trying again in short sleeps while another holder
// is in the way, until `deadline`.
FileStatus SetWaiting(const platform::File& f, ShareLock lock, LockMode mode,
                      Clock::time_point deadline) {
  int tries = 0;
  for (;;) {
    const FileStatus st = Set(f, lock, mode);
    if (st != FileStatus::kLocked || !PauseBefore(deadline, tries)) return st;
  }
}

// A reader's take: past kPending, so that a writer whose turn is pending
// keeps new readers out, into kShared. kPending is only asked about, never
// taken: a writer's exclusive take of it then meets no reader at all, where
// many readers each holding it for a moment of their takes could keep a
// writer from it for long. A writer that pends between the question and
// kShared finds this reader in flight and waits for it, as for any other.
FileStatus TakeShared(const platform::File& f, Clock::time_point deadline) {
  int tries = 0;
  for (;;) {
    FileStatus st = platform::ShareLockFree(f, ShareLock::kPending);
    if (st == FileStatus::kOk) st = Set(f, ShareLock::kShared, LockMode::kShared);
    if (st != FileStatus::kLocked || !PauseBefore(deadline, tries)) return st;
  }
}

// kPending, kReserved and kShared, whichever of them is held: one lock call
// where the system can let go of the three bytes at once.
void LetGoOfAll(const platform::File& f) { platform::LetGoOfWriterLocks(f); }

Status Busy(FileStatus st, const char* detail) {
  return st == FileStatus::kLocked ? Refuse(Fault::kBusy, detail)
                                   : Refuse(Fault::kIoFailed, "the file's locks failed");
}

constexpr const char* kReadersKept = "readers kept the file for the whole wait";

// kPending, then kShared, exclusive: the readers in flight finish, no new
// one starts. On failure kShared is held shared again and kPending let go.
Status TakeExclusive(const platform::File& f, Clock::time_point deadline) {
  FileStatus st = SetWaiting(f, ShareLock::kPending, LockMode::kExclusive, deadline);
  if (st == FileStatus::kOk) st = SetWaiting(f, ShareLock::kShared, LockMode::kExclusive, deadline);
  if (st == FileStatus::kOk) return Status::Yes();
  (void)Set(f, ShareLock::kPending, LockMode::kNone);
  return Busy(st, kReadersKept);
}

// Back from kPending and kShared exclusive to what the take holds: kShared
// shared for a reader, kReserved alone for a writer that took the file to
// change (and kShared shared too when it was a reader first).
void EndExclusive(const StoreState& state) {
  (void)Set(state.fileHandle, ShareLock::kShared,
            state.sharedToRead ? LockMode::kShared : LockMode::kNone);
  (void)Set(state.fileHandle, ShareLock::kPending, LockMode::kNone);
}

// The header's bytes from the open mark through the pending record: every
// header write of a shared writer changes them.
constexpr size_t kStampBytes = kStampEnd - kOpenMarkOffset;

// Whether those bytes in the file now are the ones this store last
// validated: read through the mapped view, else (`mayRead`) with one read
// of them. False when they could not be read.
bool HeaderAsValidated(const StoreState& state, bool mayRead) {
  std::array<uint8_t, kStampBytes> now{};
  if (!platform::ReadHeaderView(state.headerView, kOpenMarkOffset, now.data(), now.size()) &&
      (!mayRead ||
       !platform::FileReadAt(state.fileHandle, kOpenMarkOffset, now.data(), now.size())))
    return false;
  return std::equal(now.begin(), now.end(), state.headerInFile.begin() + kOpenMarkOffset);
}

// Whether anything has the journal's name: most takes find nothing, and
// pay one failed open for knowing it.
bool JournalPresent(const StoreState& state) {
  platform::File journal;
  platform::FileSystem& files = platform::FilesOf(state.fileHandle);
  const FileStatus st = files.OpenBeside(JournalPath(state.path).c_str(), journal);
  if (st == FileStatus::kOk) platform::FileClose(journal);
  return st != FileStatus::kNotFound;
}

// What a take found in the file.
struct Found {
  Block header{};
  int64_t length = 0;
  std::vector<JournalImage> overlay;
};

// A journal beside the file: a writer that died mid-commit left it (a live
// one makes and removes its journal under the exclusive locks, which no one
// holds while this store holds kShared). A store that may write rolls it
// back under the exclusive locks; one that may not reads through its old
// images.
Status TakeJournal(BlockStore& s, Found& f, Clock::time_point deadline) {
  StoreState& state = Fields(s);
  JournalCheck c;
  try {
    c = CheckJournal(state.fileHandle, state.path.c_str(), state.readOnly);
  } catch (const std::bad_alloc&) {
    return Refuse(Fault::kIoFailed, "no memory");
  }
  switch (c.verdict) {
    case JournalVerdict::kUntrusted: return Refuse(Fault::kIoFailed, c.reason);
    case JournalVerdict::kReadFailed:
      return Refuse(Fault::kIoFailed, "the journal beside it could not be checked");
    case JournalVerdict::kApplies: break;
    default: return Status::Yes();  // nothing to undo; a writer's commit replaces it
  }
  if (state.readOnly) {
    if (c.tooManyImages)
      return Refuse(Fault::kNeedsWriter,
                    "a transaction cut off part-way left more old images in its journal than a "
                    "reader holds in memory");
    f.overlay = std::move(c.images);
    f.length = c.length;
    const JournalImage* old = FindImage(f.overlay, 1);
    std::copy(old->image.begin(), old->image.end(), f.header.begin());
    return Status::Yes();
  }
  const platform::File& file = state.fileHandle;
  const bool reserved = state.held == Hold::kWrite;
  if (!reserved) {
    const FileStatus st = SetWaiting(file, ShareLock::kReserved, LockMode::kExclusive, deadline);
    if (st != FileStatus::kOk) return Busy(st, "another writer kept the file for the whole wait");
  }
  Status done = TakeExclusive(file, deadline);
  if (done.ran()) {
    bool rolledBack = false;
    if (!RollBackCutOffChange(file, c, state.syncWrites, rolledBack) ||
        !platform::FileReadAt(file, 0, f.header.data(), kBlockSize) ||
        !platform::FileLength(file, f.length))
      done = Refuse(Fault::kIoFailed, "a commit cut off part-way could not be rolled back");
    EndExclusive(state);
  }
  if (!reserved) (void)Set(file, ShareLock::kReserved, LockMode::kNone);
  return done;
}

// Makes what was found the store's view of the file, refusing a file that no
// longer holds this index whole.
Status AdoptFound(BlockStore& s, Found& f) {
  StoreState& state = Fields(s);
  if (!SignatureAccepted(f.header)) return Refuse(Fault::kDamaged, "the file is no index now");
  const HeaderFields fields = ReadHeader(f.header);
  if (const char* problem = HeaderProblem(fields)) return Refuse(Fault::kDamaged, problem, 1);
  const Geometry now = GeometryOf(fields);
  if (now.keyLength != state.geometry.keyLength || now.order != state.geometry.order ||
      now.entryLength != state.geometry.entryLength)
    return Refuse(Fault::kDamaged, "the file holds another index now");
  const int64_t whole = f.length / kBlockSize * kBlockSize;
  const bool rootToCome = whole == kBlockSize && fields.nextNewNode == kFirstNodeBlock + 1;
  if (!rootToCome && int64_t{fields.nextNewNode - 1} * kBlockSize > whole)
    return Refuse(Fault::kDamaged, "the file is shorter than its header says");
  Block header = f.header;
  if (PendingCommitCut(state.fileHandle, f.header, f.overlay.empty() ? whole : f.length, f.overlay))
    PutU32(header, kKeyCountOffset, PendingOf(f.header).keyCountBefore);
  state.headerInFile = f.header;
  state.headerBuffer = header;
  state.fileLength = f.overlay.empty() ? whole : f.length;
  state.overlay = std::move(f.overlay);
  if (HasOpenMark(header)) {
    // A host that held the file alone ended with it changed and open: its
    // keyCount may lag. Counted again, in memory; a writer's commit writes it.
    int64_t count = 0;
    if (state.countEntries == nullptr || !state.countEntries(s, count))
      return Refuse(Fault::kDamaged,
                    "its last host ended without closing it, and its entries cannot be counted");
    std::fill_n(state.headerBuffer.begin() + kOpenMarkOffset, kOpenMarkLength, uint8_t{0});
    PutU32(state.headerBuffer, kKeyCountOffset, static_cast<uint32_t>(count));
  }
  return Status::Yes();
}

// Whether the file found is the state this store validated changed by one
// commit of one block and nothing else: the same salt, the counter one
// on, and the pending record of a one-block commit (whose header write
// advances the counter by one and whose block is the only one it writes;
// a journaled commit advances it by two, an open that stamps or mends
// leaves no pending record). Its block goes from the store's nodes, the
// rest stay.
bool OneBlockOn(const StoreState& state, const Found& f) {
  const ChangeStamp now = StampOf(f.header);
  return state.stampKnown && state.overlay.empty() && f.overlay.empty() && !HasOpenMark(f.header) &&
         now.salt != 0 && now.salt == state.seenStamp.salt &&
         now.counter == state.seenStamp.counter + 1 && PendingOf(f.header).block >= kFirstNodeBlock;
}

// Reads the header and the length under the locks just taken; `changed`
// when the file is not the state this store last saw.
Status Refresh(BlockStore& s, Clock::time_point deadline, bool& changed) {
  StoreState& state = Fields(s);
  // Unchanged, seen through the mapped header: nothing to read.
  if (state.stampKnown && state.overlay.empty() && state.headerView.IsMapped() &&
      HeaderAsValidated(state, false)) {
    changed = false;
    return Status::Yes();
  }
  Found f;
  if (!platform::FileReadAt(state.fileHandle, 0, f.header.data(), kBlockSize))
    return Refuse(Fault::kIoFailed, "header could not be read", 1);
  // The stamp this store last found true, read under kShared: nothing else
  // to look at (no writer is part-way, none died part-way since).
  changed = !state.stampKnown || !(StampOf(f.header) == state.seenStamp) || HasOpenMark(f.header) ||
            !state.overlay.empty();
  if (!changed) return Status::Yes();
  if (!platform::FileLength(state.fileHandle, f.length))
    return Refuse(Fault::kIoFailed, "the file's length could not be read");
  // A journal stands beside the file only while a commit that marked the
  // header is under way (none is, under kShared) or was cut; a file without
  // a stamp (changed by a host that held it alone) is looked at as an open
  // looks at it.
  if (PendingOf(f.header).block == kJournaledCommitMark || StampOf(f.header).salt == 0 ||
      !state.overlay.empty()) {
    if (JournalPresent(state)) {
      if (const Status taken = TakeJournal(s, f, deadline); taken.failed()) return taken;
    }
  }
  const ChangeStamp stamp = StampOf(f.header);
  // What a failed write of this store would have put back is stale once
  // another holder has taken the file (and mended it, when it had to).
  state.writeFailed = false;
  state.repairable = false;
  state.journalLive = false;
  state.oldImages.clear();
  if (OneBlockOn(state, f)) {
    // Every other block is as the nodes kept show it.
    Detach(s);
    DropCachedNode(state.nodeCache, PendingOf(f.header).block);
  } else {
    ForgetNodes(s);
  }
  state.stampKnown = false;
  if (const Status adopted = AdoptFound(s, f); adopted.failed()) return adopted;
  state.seenStamp = stamp;
  state.stampKnown = StampTrusted(state, f.header);
  return Status::Yes();
}

}  // namespace

bool StampTrusted(const StoreState& state, const Block& header) {
  // A stamp of zero bytes (no shared writer has come yet) counts too: see
  // the head comment.
  return state.overlay.empty() && !HasOpenMark(header);
}

bool PendingCommitCut(const platform::File& file, const Block& header, int64_t length,
                      std::span<const JournalImage> overlay) {
  const PendingRecord p = PendingOf(header);
  if (p.block < kFirstNodeBlock || BlockOffset(p.block) + kBlockSize > length) return false;
  if (const JournalImage* old = FindImage(overlay, p.block))
    return FinishedChecksum(p.block, old->image) != p.sum;
  Block image{};
  if (!platform::FileReadAt(file, BlockOffset(p.block), image.data(), kBlockSize)) return true;
  return FinishedChecksum(p.block, image) != p.sum;
}

uint64_t NewStampSalt() {
  uint64_t salt = 0;
  try {
    std::random_device device;
    salt = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the clock below stands in
  }
  salt ^= static_cast<uint64_t>(Clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
  return salt == 0 ? 1 : salt;
}

platform::FileStatus TakeToRead(const platform::File& file, int waitMs, int64_t& waitedMs) {
  const Clock::time_point start = Clock::now();
  const FileStatus st = TakeShared(file, DeadlineAfter(waitMs));
  waitedMs = MillisecondsSince(start);
  if (st != FileStatus::kOk) LetGoOfAll(file);
  return st;
}

void LetGoToRead(const platform::File& file) {
  (void)Set(file, ShareLock::kShared, LockMode::kNone);
}

Status TakeFileForOpen(const platform::File& file, bool writer, int waitMs) {
  const Clock::time_point deadline = DeadlineAfter(waitMs);
  (void)writer;
  const FileStatus st = TakeShared(file, deadline);
  if (st == FileStatus::kOk) return Status::Yes();
  LetGoOfAll(file);
  return Busy(st, "other holders kept the file for the whole wait");
}

Status TakeFileAlone(const platform::File& file, int waitMs) {
  // Let go first: a writer that holds kReserved may be waiting for this
  // reader's kShared to commit.
  LetGoOfAll(file);
  const Clock::time_point deadline = DeadlineAfter(waitMs);
  FileStatus st = SetWaiting(file, ShareLock::kReserved, LockMode::kExclusive, deadline);
  if (st == FileStatus::kOk) st = TakeShared(file, deadline);
  if (st != FileStatus::kOk) {
    LetGoOfAll(file);
    return Busy(st, "another writer kept the file for the whole wait");
  }
  if (const Status taken = TakeExclusive(file, deadline); taken.failed()) {
    LetGoOfAll(file);
    return taken;
  }
  return Status::Yes();
}

void LetGoOfShareLocks(const platform::File& file) { LetGoOfAll(file); }

Taken TakeFile(BlockStore& s, Hold hold, int waitMs) {
  StoreState& state = Fields(s);
  Taken t;
  if (!state.shared || hold == Hold::kNone || state.held == Hold::kWrite || state.held == hold)
    return t;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = DeadlineAfter(waitMs);
  const platform::File& file = state.fileHandle;
  const bool upgrade = state.held == Hold::kRead;
  if (hold == Hold::kWrite) {
    if (state.readOnly) {
      t.status = Refuse(Fault::kIoFailed, "the index is open read-only");
      return t;
    }
    // A reader that would write waits for no other writer: that writer's
    // commit would wait for this reader.
    const FileStatus st =
        SetWaiting(file, ShareLock::kReserved, LockMode::kExclusive, upgrade ? start : deadline);
    if (st != FileStatus::kOk) {
      t.status = Busy(st, "another writer kept the file for the whole wait");
      t.waitedMs = MillisecondsSince(start);
      return t;
    }
  }
  if (hold == Hold::kRead) {
    const FileStatus st = TakeShared(file, deadline);
    if (st != FileStatus::kOk) {
      LetGoOfAll(file);
      t.status = Busy(st, "a writer kept the file for the whole wait");
      t.waitedMs = MillisecondsSince(start);
      return t;
    }
  }
  // A writer needs no kShared while it stages; a reader that becomes the
  // writer keeps its own until it lets go.
  state.sharedToRead = hold == Hold::kRead || upgrade;
  state.held = hold;
  state.waitMs = waitMs;
  bool changed = false;
  t.status = Refresh(s, deadline, changed);
  t.changed = changed;
  t.waitedMs = MillisecondsSince(start);
  if (t.status.failed()) LetGoOfFile(s);
  return t;
}

Status TakeFileForWriting(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.shared || state.writing) return Status::Yes();
  if (state.held != Hold::kWrite)
    return Refuse(Fault::kIoFailed, "the file is not taken to change");
  // kPending and kShared at once beside kReserved; with readers in flight,
  // kPending first so that no new one starts, then a wait for kShared.
  const FileStatus st = platform::TakeWriterLocks(state.fileHandle);
  if (st == FileStatus::kLocked) {
    if (const Status taken = TakeExclusive(state.fileHandle, DeadlineAfter(state.waitMs));
        taken.failed())
      return taken;
  } else if (st != FileStatus::kOk) {
    return Busy(st, kReadersKept);
  }
  state.writing = true;
  const uint64_t salt = StampOf(state.headerInFile).salt;
  state.commitSalt = salt != 0 ? salt : NewStampSalt();
  return Status::Yes();
}

void EndWriting(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.shared || !state.writing) return;
  EndSharedJournal(s);
  EndExclusive(state);
  state.writing = false;
}

void EndCommitWriting(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.shared || !state.writing) return;
  EndSharedJournal(s);
}

void LetGoOfFile(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.shared || state.held == Hold::kNone) return;
  // A reader holds kShared alone (kPending went at its take); a writer's
  // locks, whichever of them it holds, go in one step.
  if (state.held == Hold::kWrite)
    platform::LetGoOfWriterLocks(state.fileHandle);
  else
    (void)Set(state.fileHandle, ShareLock::kShared, LockMode::kNone);
  state.held = Hold::kNone;
  state.writing = false;
  state.sharedToRead = false;
}

bool TryReadUnlocked(BlockStore& s) {
  StoreState& state = Fields(s);
  if (!state.shared || state.held != Hold::kNone || !state.stampKnown || !state.overlay.empty() ||
      state.changing || state.transaction || state.writeFailed || state.journalLive || !IsOpen(s) ||
      !HeaderAsValidated(state, true))
    return false;
  state.unlockedRead = true;
  state.unlockedMissed = false;
  return true;
}

bool EndUnlockedRead(BlockStore& s) {
  StoreState& state = Fields(s);
  state.unlockedRead = false;
  return !state.unlockedMissed;
}

bool UnlockedReadMissed(const BlockStore& s) {
  const StoreState& state = Fields(s);
  return state.unlockedRead && state.unlockedMissed;
}

Status NotHeld(BlockStore& s, int32_t block) {
  Fields(s).unlockedMissed = true;
  return Refuse(Fault::kNotHeld, "a read without the file's locks needs a block not held", block);
}

bool IsShared(const BlockStore& s) { return Fields(s).shared; }

Hold HeldAs(const BlockStore& s) { return Fields(s).held; }

}  // namespace karvo::storage
