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
  kNeedsWriter,     // read-only, but a journal or the open mark needs a writer's open
};

struct OpenOptions {
  bool readOnly = false;  // shared lock, nothing ever written
  int waitMs = 0;         // how long to wait for a lock another holder has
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
};

// Closes the open index, if any, writing its header (with the open mark
// cleared) and removing its journal; false when the header
// write or the close failed (nothing is written after an earlier failed
// write, which also counts as a failure here).
bool CloseIndex(BlockStore& s);

// Creates the file afresh; a journal left under its name is removed, so that
// it can never be rolled back onto the new index.
CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys);

// Opens an index. A valid journal beside it is rolled back first; a header
// with the open mark gets its keyCount recounted; a partial block at the end
// that nothing can refer to is cut off.
OpenResult OpenIndex(BlockStore& s, const char* fileName, const OpenOptions& options = {});

// Reads the journal beside `path`, if there is one, and tells whether it is
// valid for the index open in `file`: it would be rolled back by an open.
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
