// The life of an index file: create, open (in steps: lock, check the journal
// beside it, recover, adopt the header, recount) and close. At most one index
// is open in a BlockStore; creating or opening first closes the one that is
// open. The journal itself, and the header's writes between calls, are the
// change half's (change.cpp).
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
  // Every commit is flushed to the disk before it counts as done, as with
  // KARVO_SYNC=1 (which asks it of every open).
  bool durable = false;
  // Held only while a call or a transaction runs, shared with other
  // processes' shared opens in between (block_store.h, "sharing").
  bool shared = false;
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

// Lets go of the open index without writing or unlocking anything: the
// store of a forked child, whose file, locks and journal are the parent's.
// Afterwards no index is open in `s`.
void AbandonIndex(BlockStore& s);

// Creates the file afresh, through `files` (null: the real files); a journal
// left under its name is removed, so that it can never be rolled back onto
// the new index.
CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys, platform::FileSystem* files = nullptr);

// Counts the entries of the tree of the index just opened in `s`, reading
// it as the store does; false when the count cannot be made (a damaged tree,
// a failed read). The storage layer cannot walk the tree: the layer above
// hands the open its walk.
using EntryCounter = bool (*)(const BlockStore& s, int64_t& count);

// Opens an index. A journal beside it made by a change of exactly this file
// in its present state is rolled back first; a header with the open mark
// gets its keyCount recounted with `countEntries` (without it, the count
// counts as one that could not be made); a partial block at the end that
// nothing can refer to is cut off. A read-only open of a file so left does
// the same when the process may write the file, and otherwise reads it with
// the journal's old images in memory and counts its entries in memory.
OpenResult OpenIndex(BlockStore& s, const char* fileName, const OpenOptions& options = {},
                     EntryCounter countEntries = nullptr);

// How a file is opened: for writing, with the lock no other open shares, or
// shared, for reading only.
// kShareToWrite, kShareToRead: opened for sharing (file.h), to read and
// write or to read only.
enum class FileAccess : uint8_t { kWrite, kShared, kShareToWrite, kShareToRead };

// Opens `path` among `files` as `access` asks, and while another holder's
// lock stands in the way, tries again in short sleeps for up to `waitMs`
// milliseconds. The last open's status: kLocked once the time is up.
platform::FileStatus OpenFileWaiting(const char* path, FileAccess access, int waitMs,
                                     platform::File& out,
                                     platform::FileSystem& files = platform::RealFiles());

const char* Describe(OpenOutcome outcome);
const char* Describe(CreateOutcome outcome);

}  // namespace karvo::storage
