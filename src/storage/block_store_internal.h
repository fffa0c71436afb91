// What the block store's own source files share: the node half
// (block_store.cpp), the change half (change.cpp: a change's commit, its
// rollback, the recovery from a failed write and the journal an open finds)
// and the lifecycle. Nothing outside src/storage/ includes this: the build
// defines KARVO_STORAGE_INTERNALS for the store's own files (and its white-box
// tests) alone, so that no other layer reaches the store's state.
#pragma once

#if !defined(KARVO_STORAGE_INTERNALS)
#error "storage/block_store_internal.h is the block store's own: ask the functions of block_store.h"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "storage/block_store.h"
#include "storage/status.h"

namespace karvo::storage {

// The one way to the store's state.
struct StoreAccess {
  static StoreState& Of(BlockStore& s) { return s.state_; }
  static const StoreState& Of(const BlockStore& s) { return s.state_; }
};
inline StoreState& Fields(BlockStore& s) { return StoreAccess::Of(s); }
inline const StoreState& Fields(const BlockStore& s) { return StoreAccess::Of(s); }

// Before anything a view may show changes (the node cache, a staged image,
// the NodeBuffer): every view handed out so far stops holding.
inline void Detach(BlockStore& s) {
  StoreState& f = Fields(s);
  ++f.nodeGeneration;
  f.cachedNode = 0;
}

// After a failed write the length may have changed by any amount. Nothing
// is known of what the file holds: only a reopen writes to it again.
[[nodiscard]] Status WriteFailed(BlockStore& s, const char* detail, int32_t block);

// A failed write after which the file is known to be sound again once
// `oldImages` (when `withImages`; else none) are written back, its length
// set to `length` (when not -1) and its header written as headerInFile:
// RecoverFailedWrite does that before the next change.
[[nodiscard]] Status RepairableFailure(BlockStore& s, bool withImages, int64_t length,
                                       const char* detail, int32_t block);

// At the close: the journal goes, unless a commit that failed and could not
// be rolled back left it valid for the next open to roll back.
void CloseJournal(BlockStore& s);

// ---- sharing (share.cpp) ---------------------------------------------------

// Before a shared store's commit writes: kPending and kShared exclusive,
// waiting for the readers up to the take's waitMs (kBusy when they kept the
// file); nothing for a store that does not share its file, or that holds
// them already. Refused when the file is not taken for kWrite.
[[nodiscard]] Status TakeFileForWriting(BlockStore& s);
// After the writes: the journal closed (and removed, unless a failed commit
// left it for the next taker to roll back), kPending let go and kShared back
// to what the take holds (shared for a reader that became the writer, else
// none), for a store that goes on holding the file.
void EndWriting(BlockStore& s);
// The same at the end of a commit whose call lets go of the file next: the
// journal closed, kPending and kShared kept exclusive until LetGoOfFile lets
// go of all the writer's locks in one step (a later commit before it needs
// no new take).
void EndCommitWriting(BlockStore& s);
// Whether a stamp read in `header` under the locks is one the store's nodes
// may be kept for from then on: no open mark, no journal read through.
bool StampTrusted(const StoreState& state, const Block& header);
// The refusal of a load in a read without the file's locks (TryReadUnlocked)
// that needs block `block` from the file: noted, so that the read goes again
// with the file taken.
[[nodiscard]] Status NotHeld(BlockStore& s, int32_t block);
// A shared store's journal lives for one commit, under the exclusive locks:
// a journal another taker finds is always one of a commit cut off, and
// every commit makes its own (change.cpp).
void EndSharedJournal(BlockStore& s);
// A salt for a change stamp, never 0.
uint64_t NewStampSalt();
// The locks an open of a shared store holds for its checks, a reader's or a
// writer's: kShared shared, waiting up to `waitMs`. kBusy when a writer kept
// the file, with nothing held.
[[nodiscard]] Status TakeFileForOpen(const platform::File& file, bool writer, int waitMs);
// Then, for a writer's open that must mend or stamp the file: its locks let
// go of, kReserved taken, then kShared and kPending exclusive, waiting up to
// `waitMs` for the other writer and the readers in flight. What the open
// read of the file before must be read again.
[[nodiscard]] Status TakeFileAlone(const platform::File& file, int waitMs);
// Every lock but kOpen let go of.
void LetGoOfShareLocks(const platform::File& file);
// A shared writer's open leaves the header current and stamped (a salt
// chosen when there was none, the counter advanced). REQUIRES: the
// exclusive locks held.
[[nodiscard]] Status WriteSharedHeader(BlockStore& s);

// ---- the journal an open finds beside the index (change.cpp) ------------

// What the journal beside an index is to it.
enum class JournalVerdict : uint8_t {
  kNone,        // no journal of ours: absent, torn, invalidated or foreign
  kFinished,    // its change is in the file whole: nothing to undo
  kApplies,     // made by a change of exactly this file in its present state
  kStale,       // made for another copy or another state of the file
  kUntrusted,   // not to be used or removed: see `reason`
  kReadFailed,  // the index itself could not be read to check it
};

struct JournalCheck {
  JournalVerdict verdict = JournalVerdict::kNone;
  const char* reason = "";
  std::string path;  // of the journal
  int64_t length = 0;
  std::vector<JournalImage> images;
  // An appended journal is read a record at a time: its header, and how
  // many of its records are whole. Its images are read into `images` (with
  // the old header as block 1) only for a reader, and only when they are
  // few enough; `tooManyImages` says they were not.
  bool appended = false;
  AppendedHeader header;
  uint32_t records = 0;
  bool tooManyImages = false;
};

// The most old images a read-only open holds in memory from an appended
// journal (4 MiB of them); a reader of a file whose journal holds more
// needs a writer's open first.
inline constexpr uint32_t kMaxOverlayImages = 4096;

// The journal's path: beside the real file, its links and relative parts
// resolved, so that every path to one file finds the same journal.
std::string RealJournalPath(platform::FileSystem& files, const char* path);

// What the journal beside the index open in `file` (at `path`) is to it;
// `forReader`: the old images of an appended journal are read too, as a
// read-only open reads them in place of the file's blocks.
JournalCheck CheckJournal(const platform::File& file, const char* path, bool forReader = false);

// Removes the journal of `index` (the files it is among know the path);
// with `syncWrites` its removal is flushed too.
bool RemoveJournal(const platform::File& index, const std::string& path, bool syncWrites);

// Undoes a change cut off part-way: its old images go back, the file back to
// its old length, and the journal is removed; a journal whose change is
// finished, or that belongs to another copy or state, is removed without
// undoing anything. False when a write failed (the journal is kept for the
// next try).
bool RollBackCutOffChange(const platform::File& file, const JournalCheck& c, bool syncWrites,
                          bool& rolledBack);

}  // namespace karvo::storage
