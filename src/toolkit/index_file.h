// What the command-line tool uses of the library, and all of it: an index
// opened with the library's own open rules and the engine's operations on
// it, with outcomes as the engine's Status; a file read as it stands (the
// lock-wait opens, header and journal checks, blocks with the format's
// checks, the defensive walk, the verifier); and the library's bulk build
// into a file the tool made. The tool includes no header of storage/,
// btree/, platform/ or api/ (the build stops it): the names it needs of them
// are named here, so this file is the whole of the tool's contract with the
// library, and nothing here hands out a field of the engine's state.
// IndexFile owns its state; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The one header of the toolkit that includes the lower layers' headers:
// the guards the build puts before them for the tool let them through only
// while this is defined (see src/CMakeLists.txt).
#define KARVO_TOOLKIT_INCLUDES
#include "btree/bulk.h"
#include "btree/tree.h"
#include "btree/verify.h"
#include "btree/walk.h"
#include "platform/file.h"
#include "platform/process.h"
#include "storage/format.h"
#include "storage/journal.h"
#include "storage/lifecycle.h"
#undef KARVO_TOOLKIT_INCLUDES

namespace karvo::toolkit {

// ---- the library's names the tool uses ------------------------------------

// Outcomes: every operation's Status, and what an open or a create came to.
using storage::Describe;
using storage::Fault;
using storage::Hold;
using storage::OpenOptions;
using storage::OpenOutcome;
using storage::OpenResult;
using storage::RootNotYetWritten;
using storage::Status;
using storage::Taken;

// The file format (storage/format.h): blocks, the header's fields, a node's
// layout and accessors, key order.
using btree::Key;
using storage::Block;
using storage::ChildOf;
using storage::CompareKeys;
using storage::CountOf;
using storage::Geometry;
using storage::GeometryOf;
using storage::GetI32;
using storage::HasOpenMark;
using storage::HeaderFields;
using storage::HeaderProblem;
using storage::kBlockSize;
using storage::kEntryOverhead;
using storage::KeyOf;
using storage::KeyRecordOf;
using storage::kFirstNodeBlock;
using storage::kMaxBlockNumber;
using storage::kMaxKeyLength;
using storage::kRecordLength;
using storage::kSignatureLength;
using storage::kSignatureOffset;
using storage::LayoutUsable;
using storage::NewHeaderBlock;
using storage::NodeProblem;
using storage::OrderFor;
using storage::PutI32;
using storage::ReadHeader;
using storage::RecordOf;
using storage::SetChild;
using storage::SetCount;
using storage::SetKeyRecord;
using storage::SignatureAccepted;
using storage::WriteHeader;

// The journal beside an index: its name.
using storage::JournalPath;

// Files as the library opens them (platform/file.h): the tool's own files
// (a file read as it stands, the bulk build's new file) are of this kind, so
// that the library's locks and checks apply to them.
using platform::DescriptorOf;
using platform::File;
using platform::FileClose;
using platform::FileLength;
using platform::FileOpenForReading;
using platform::FileRemove;
using platform::FileStatus;

// The defensive walk (btree/walk.h) and the verifier's report
// (btree/verify.h), as the tools use them.
using btree::BeginFreeChain;
using btree::BeginTree;
using btree::BlockRole;
using btree::BlockWalk;
using btree::FreeEvent;
using btree::FreeReferrer;
using btree::FreeStep;
using btree::ReadWalkBlock;
using btree::Refusal;
using btree::RoleOf;
using btree::SetAside;
using btree::TreeReferrer;
using btree::TreeStep;
using btree::VerifyReport;
using btree::WalkEvent;
using btree::WalkEventKind;
using storage::kMaxDepth;

// What ended the last operation that failed.
struct FaultReport {
  bool ioFailed = false;    // the system failed a read or a write
  bool full = false;        // no block is left for a new node; else damage
  const char* detail = "";  // what was refused, in words; may be empty
};

// One index open through the library's lifecycle, with its lock held.
class IndexFile {
 public:
  IndexFile();
  ~IndexFile();  // closes what is still open, as Close does
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // Opens `path` as BTOPENINDEX and karvo_open do: a journal rolled back, a
  // count recounted, a partial block cut off first (the result says which).
  storage::OpenResult Open(const char* path, const storage::OpenOptions& options);
  // Closes, writing a writer's header; false when that or the close failed.
  bool Close();
  // Writes the header's changed fields now; false when the write failed.
  bool SyncHeader();

  // The header fields as the open index has them in memory.
  storage::HeaderFields Header() const;
  const storage::Geometry& Geometry() const;
  int64_t FileLength() const;
  // A new index whose root the library has not yet written: it holds no
  // entry, and looking for one would add the root's block to the file.
  bool Unwritten() const;
  // The fault that ended the last operation that failed.
  FaultReport LastFault() const;

  // Opened with OpenOptions::shared: the file is held only from Take to
  // LetGo (see block_store.h, "sharing"), other processes' shared opens
  // reading and writing it in between. Take waits up to `waitMs` for
  // other holders (failed with Fault::kBusy when the time ran out, nothing
  // held); it changes nothing on a file opened without `shared`.
  bool Shared() const;
  Hold Held() const;
  [[nodiscard]] Taken Take(Hold hold, int waitMs);
  void LetGo();

  // Key bytes fitted to the key length as the library fits keys: padded on
  // the right with blanks, or cut.
  Key FitKey(std::string_view bytes) const;

  // The operations behind BTFINDKEY, BTADDKEY and BTDELETEKEY: yes() when
  // found, added, deleted; ran() but not yes() when not found or refused
  // (the key is present in a unique index); failed() when the block store
  // refused a block or the system failed (LastFault tells which). Find sets
  // `record` to the found entry's record number, else -1. As through the
  // exports, a change first puts back a write that failed before (the
  // cause may be gone), and fails while it cannot.
  Status Find(const Key& key, int32_t& record);
  Status Add(const Key& key, int32_t record);
  Status Delete(const Key& key, int32_t record);

  // A transaction over the changes between Begin and Commit: they reach
  // the file whole at Commit, or none of them does (Rollback, a change
  // that fails in between, which ends it, a failed Commit, or a process that
  // dies). InTransaction() tells whether one is still open. A transaction
  // larger than its budget in bytes (0: the library's default) is written
  // out as it goes, its old images kept in the journal. Begin fails, with
  // none begun, while a write that failed before cannot be put back.
  [[nodiscard]] Status Begin();
  [[nodiscard]] Status Commit();
  void Rollback();
  bool InTransaction() const;
  void SetTransactionBudget(size_t bytes);

  // The moves of the positioning exports; false when the move failed (see
  // LastFault). Afterwards Positioned() tells whether it is on an entry.
  [[nodiscard]] bool MoveFirst();
  [[nodiscard]] bool MoveLast();
  [[nodiscard]] bool MoveNext();
  [[nodiscard]] bool MovePrevious();
  [[nodiscard]] bool MoveNextKey(const Key& key);
  [[nodiscard]] bool MovePreviousKey(const Key& key);
  bool Positioned() const;
  // The entry of the position. REQUIRES: Positioned().
  std::span<const uint8_t> CurrentKey() const;
  int32_t CurrentRecord() const;
  // Upper bound on the steps a walk over a sound file of this length takes;
  // one that goes on longer is going round a damaged structure.
  int64_t WalkLimit() const;

  // Sets up the defensive walk over the open file's node blocks as it
  // stands on disk.
  void StartWalk(btree::BlockWalk& walk) const;

 private:
  Status Ran(const Status& status);

  std::unique_ptr<btree::TreeState> tree_;  // large: on the heap
  Status last_;                             // of the last operation
  bool open_ = false;
};

// Key bytes fitted to the key length of `g` as the library fits keys.
Key FitKey(const storage::Geometry& g, std::string_view bytes);
// The shape of the nodes of a new index of this key length, as creating it
// makes them. REQUIRES: 1 <= keyLength <= kMaxKeyLength.
storage::Geometry NewGeometry(int keyLength);

// ---- a file read as it stands ---------------------------------------------
// For the readers that take a file as it stands, also one whose host died:
// the caller opens it (platform::FileOpenShared) and keeps it open.

// Which lock an open takes (the exclusive one of a writer or the shared one
// of a reader), and the open that waits up to `waitMs` milliseconds, in
// short sleeps, for a lock another process holds: the library's own.
using storage::FileAccess;
using storage::OpenFileWaiting;

// Calls `attempt` until it gives something other than `locked`, or until
// `waitMs` milliseconds have passed, with short sleeps in between; the last
// attempt's result.
template <typename Result, typename Attempt>
Result RetryWhileLocked(int waitMs, Result locked, Attempt attempt) {
  Result result = attempt();
  for (int waited = 0; result == locked && waited < waitMs;) {
    const int step = waitMs - waited < 5 ? waitMs - waited : 5;
    platform::SleepMilliseconds(step);
    waited += step;
    result = attempt();
  }
  return result;
}

// A file read as it stands beside other processes' shared opens: opened
// with FileOpenForSharing, then held as their readers hold it, so that no
// commit writes it while it is read, and a writer that waits to commit
// keeps new readers out meanwhile (the library's own reader's take, see
// block_store.h). LetGoToRead lets go of it; closing the file does too.
using platform::FileOpenForSharing;
using storage::LetGoToRead;
using storage::TakeToRead;

// Reads block 1; false when the file is shorter than a block or the read
// failed.
bool ReadHeaderBlock(const platform::File& file, int64_t length, storage::Block& out);

// Reads and checks block 1 of a file of `length` bytes as an open checks
// it: kOpened with `out` set when it describes an index whose nodes can be
// read, else kTooShort, kReadFailed, kNotAnIndex or kUnusableHeader (then
// `problem` says what is wrong with the header).
OpenOutcome CheckHeader(const File& file, int64_t length, HeaderFields& out, const char*& problem);

// Sets up the defensive walk over node blocks 2 to the last whole block of
// a file of `length` bytes, read with geometry `g`.
// REQUIRES: storage::LayoutUsable accepts g's header.
void StartWalk(btree::BlockWalk& walk, const platform::File& file, int64_t length,
               const storage::Geometry& g);

// The verifier's report on the file (see btree/verify.h).
btree::VerifyReport Verify(const platform::File& file, const char* path);

// A valid journal stands beside `path`: the next writer's open rolls it back.
bool HasJournal(const platform::File& file, const char* path);

// ---- the bulk build ---------------------------------------------------------

// The library's bottom-up build (btree/bulk.h), which the tool feeds from
// its sorted input into a file it made itself.
using btree::BulkBuild;
using btree::BulkShape;
using btree::BulkStatus;
using btree::kFullFill;
using btree::kLeastFill;
using btree::MostBulkEntries;

// A descriptor the tool opened itself (the bulk build's new file, made
// unnamed and linked into place when complete) as a file the library's
// functions take; closing it closes the descriptor.
File FileOfDescriptor(int fd);

}  // namespace karvo::toolkit
