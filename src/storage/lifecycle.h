// The life of an index file: create, open, close, and keeping the header in
// the file current. At most one index is open in a BlockStore; creating or
// opening first closes the one that is open.
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <cstdint>

#include "storage/block_store.h"

namespace karvo::storage {

enum class CreateOutcome : uint8_t {
  kCreated,
  kBadKeyLength,  // the key length gives no order of at least 1; no file touched
  kLocked,        // another process holds the file; it is left as it was
  kCannotCreate,
  kTooManyFiles,  // the process or the system has no descriptor left; no file touched
  kWriteFailed,   // the header could not be written
};

enum class OpenOutcome : uint8_t {
  kOpened,
  kNotFound,
  kLocked,
  kCannotOpen,
  kTooManyFiles,    // the process or the system has no descriptor left
  kTooShort,        // shorter than one block: no whole header to check
  kNotAnIndex,      // the signature differs
  kUnusableHeader,  // the header cannot describe a usable index
  kReadFailed,
  kRollbackFailed,  // an interrupted change could not be undone; nothing else done
  kNeedsWriter,     // read-only, and the file cannot be read exactly as it stands
  // A file has the journal's name that cannot be read, checked or trusted
  // (not a regular file, another user's, unreadable): whether a change was
  // cut off cannot be told, so the file is not used; the journal is left.
  kJournalUntrusted,
};

struct OpenOptions {
  bool readOnly = false;  // shared lock, nothing ever written
  int waitMs = 0;         // how long to wait for a lock another holder has
  // The files the index and its journal are reached through; null: the
  // real files.
  platform::FileSystem* files = nullptr;
};

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::kCannotOpen;
  // The file opened is the one opened last (and not re-created since), so a
  // position left in it still means something.
  bool sameFile = false;
  const char* detail = "";
  // What the open mended before anything else, each said by the tools:
  bool rolledBack = false;       // a change cut off part-way was undone from its journal
  bool recounted = false;        // its host died with it open: keyCount recounted
  bool cutPartialBlock = false;  // a partial block nothing refers to was cut off the end
  // A journal beside the file that was made for another copy or state of it:
  // never applied; a writer's open removed it. Empty when there was none.
  const char* note = "";
};

// Closes the open index, if any, writing its header (with the open mark
// cleared) and removing its journal; false when the header
// write or the close failed (nothing is written after an earlier failed
// write, which also counts as a failure here).
bool CloseIndex(BlockStore& s);

// Creates the file afresh, through `files` (null: the real files); a journal
// left under its name is removed, so that it can never be rolled back onto
// the new index.
CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys, platform::FileSystem* files = nullptr);

// Opens an index. A journal beside it made by a change of exactly this file
// in its present state is rolled back first; a header with the open mark
// gets its keyCount recounted; a partial block at the end that nothing can
// refer to is cut off. A read-only open of a file so left does the same
// when the process may write the file, and otherwise reads it with the
// journal's old images in memory and counts its entries in memory.
OpenResult OpenIndex(BlockStore& s, const char* fileName, const OpenOptions& options = {});

// What an open would make of the journal beside `path` (the real file's, its
// links resolved) for the index open in `file`; `reason` (when given) says
// why one is stale or untrusted.
enum class JournalState : uint8_t {
  kNone,       // none, or nothing to undo
  kRollsBack,  // made by a change of this file in its present state
  kStale,      // made for another copy or state: a writer's open removes it
  kUntrusted,  // cannot be read, checked or trusted: every open is refused
};
JournalState InspectJournal(const platform::File& file, const char* path,
                            const char** reason = nullptr);
// InspectJournal() == kRollsBack.
bool HasValidJournal(const platform::File& file, const char* path);

// Writes the header's changed fields to the file so that it is current between
// calls; one small write, and none when nothing changed or a change is in
// progress (its commit writes the header). Failed when the write failed or
// an earlier write had failed. Not [[nodiscard]]: a caller that is already
// failing writes what it can and reports the first fault.
Status SyncHeader(BlockStore& s);

const char* Describe(OpenOutcome outcome);
const char* Describe(CreateOutcome outcome);

}  // namespace karvo::storage
