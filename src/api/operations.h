// The operations behind both interfaces: the thirteen exports run them on the
// library's one state, the handle interface on a handle's own. Each maps the
// engine's Status to a KarvoStatus and leaves the position exactly as the
// exports' results need it.
// REQUIRES: the caller holds state.lock (through an ExportScope).
#pragma once

#include <mutex>

#include "api/index_state.h"
#include "karvo.h"
#include "storage/lifecycle.h"

namespace karvo::api {

// Held for the length of one call of either interface: the state's lock, and
// the mark that this thread is inside a call, which the fork and unload hooks
// read.
class ExportScope {
 public:
  explicit ExportScope(IndexState& state);
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

// True while this thread runs a call of either interface.
bool InsideCall();

// The error of a Status that failed: KARVO_ERR_DAMAGED, KARVO_ERR_FULL or
// KARVO_ERR_IO.
KarvoStatus FaultStatus(const storage::Status& failed);
// The status of an open's or a create's outcome; each also records for this
// thread whether a KARVO_ERR_CANNOT_OPEN came from running out of descriptors
// (CannotOpenForFiles).
KarvoStatus OpenStatus(storage::OpenOutcome outcome);
KarvoStatus CreateStatus(storage::CreateOutcome outcome);
bool CannotOpenForFiles();

// Adds or deletes the entry: KARVO_OK, KARVO_KEY_PRESENT (a refused add),
// KARVO_NOT_FOUND (a delete of an absent entry) or an error.
KarvoStatus Change(IndexState& state, bool add, const btree::Key& key, int32_t record);

// A change inside the state's open transaction failed: the transaction's
// changes are gone (the index is as it was at its begin, the position
// cleared) and its later changes are refused until the host ends it.
void FailTransaction(IndexState& state);

// Removes the entry at the position: KARVO_OK or an error.
// REQUIRES: the position is on an entry, with its path.
KarvoStatus RemoveCurrent(IndexState& state);

// Before a read: a write that failed and left the file to be put back (its
// change undone in memory, some of its blocks perhaps in the file) is put
// back now, so that no read meets a block of the undone change. KARVO_OK, or
// KARVO_ERR_IO while it cannot be put back and the change's journal says
// the file holds part of it.
KarvoStatus PutBackFailedWrite(IndexState& state);

// The first entry with the key: KARVO_OK with its record, KARVO_NOT_FOUND.
KarvoStatus Find(IndexState& state, const btree::Key& key, int32_t& record);

// Lets go of an index inherited from the parent process, without writing.
void AbandonInherited(IndexState& state);

}  // namespace karvo::api
