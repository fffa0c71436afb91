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
  kWriteFailed,   // the header could not be written
};

enum class OpenOutcome : uint8_t {
  kOpened,
  kNotFound,
  kLocked,
  kCannotOpen,
  kTooShort,        // shorter than one block: no whole header to check
  kNotAnIndex,      // the signature differs
  kUnusableHeader,  // the header cannot describe a usable index
  kReadFailed,
};

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::kCannotOpen;
  // The file opened is the one opened last (and not re-created since), so a
  // position left in it still means something.
  bool sameFile = false;
  const char* detail = "";
};

// Closes the open index, if any, writing its header; false when the header
// write or the close failed (nothing is written after an earlier failed
// write, which also counts as a failure here).
bool CloseIndex(BlockStore& s);

CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys);

OpenResult OpenIndex(BlockStore& s, const char* fileName);

// Writes the header's changed fields to the file so that it is current between
// calls; one small write, and none when nothing changed. False when the write
// failed or an earlier write had failed.
bool SyncHeader(BlockStore& s);

const char* Describe(OpenOutcome outcome);
const char* Describe(CreateOutcome outcome);

}  // namespace karvo::storage
