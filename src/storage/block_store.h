// The block store: the engine's only way to node blocks of the open index.
// It hands out nodes as values: a load gives a NodeView naming its block and
// its bytes, read-only, where the store holds them (the node cache, a change's
// staged image, or its own NodeBuffer for a block read from the file); a
// write, a free and an allocation name the block they act on, and a change
// is built in a NodeImage the caller owns. A view holds until the store next
// changes what it holds (Holds() tells at the cost of a comparison): a write,
// a free, a load that reads the file, a new block, a commit or an abort. In
// a change, a write over a block the change staged before replaces its
// image where it stands, and views hold on, showing the new bytes.
//
// Every block number, and every node read from the file (its count and its
// child fields), is checked here, once; after that the engine trusts the
// node. A refusal or a failed read or write is made by Refuse(), the one
// place damage is reported, and comes back to the caller as a failed Status,
// which the engine passes up to the export.
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/format.h"
#include "storage/journal.h"
#include "storage/node_cache.h"
#include "storage/staged_images.h"
#include "storage/status.h"

namespace karvo::storage {

using NodeBuffer = Block;

// What a transaction may hold in memory of its new images unless told
// otherwise: 64 MiB.
inline constexpr size_t kDefaultTransactionBudget = size_t{64} << 20;

// What a view that holds nothing shows: an empty node.
inline constexpr Block kNoNode{};

// A node as the store handed it out: block `block`, its bytes read-only at
// `bytes` while Holds() says so. A view that was never loaded, or whose load
// was refused, holds nothing (generation 0) and shows kNoNode.
struct NodeView {
  int32_t block = 0;  // 0: none
  const Block* bytes = &kNoNode;
  uint64_t generation = 0;
};

class BlockStore;

// How a shared store holds its file (see "sharing" below).
enum class Hold : uint8_t { kNone, kRead, kWrite };

// What the block store keeps. Only the store's own files (src/storage/)
// reach it, through StoreAccess in block_store_internal.h; the layers above
// ask the functions of this header.
struct StoreState {
  platform::File fileHandle;  // the open index file; closed: no index open
  // Where a load reads a block from the file: the bytes its views show, and
  // those of the next loads of the block while nothing changes, whether or
  // not the node cache could take a copy.
  NodeBuffer nodeBuffer{};
  int32_t cachedNode = 0;  // the block the NodeBuffer holds; 0: none, or views stopped holding
  // Counts the changes of what views show; a view holds while this count
  // plus the staged images' moves is what it was loaded at.
  uint64_t nodeGeneration = 1;
  // The last loads, one per slot (RecentLoadSlot of the block): the block
  // and where its bytes were found, so that a load of a block loaded since
  // nothing changed is a comparison. A descent meets the same few upper
  // nodes on every search; they stay here while the change edits its
  // staged leaves in place.
  struct RecentLoad {
    int32_t block = 0;
    const Block* bytes = nullptr;
    uint64_t generation = 0;  // 0: none
  };
  static constexpr size_t kRecentLoads = 16;
  std::array<RecentLoad, kRecentLoads> recentLoads{};
  // Copies of node blocks as the file holds them; see node_cache.h.
  NodeCache nodeCache;
  // The IndexHeader of the open index, as the store and the engine change
  // it; the file catches up at a commit, SyncHeader or the close.
  Block headerBuffer{};
  Geometry geometry;            // from the header, fixed while open
  int64_t fileLength = 0;       // known while the file is open and locked
  uint64_t physicalMemory = 0;  // of the machine, for the node cache's bound
  // Block 1 exactly as the file holds it: what a header write compares
  // with, the header's old image in a journal, and what goes back after a
  // failed write. While it carries the open mark its keyCount may lag
  // behind headerBuffer's (a change of one block writes only that block);
  // the next open recounts.
  Block headerInFile{};

  // The change in progress, from BeginChange to CommitChange or AbortChange:
  // the new image of every block it changes, held here until the commit
  // writes them all; loads see them. Outside a change WriteNode writes at once.
  bool changing = false;
  StagedImages staged;
  // A transaction, from BeginTransaction to its commit or rollback: one
  // change that spans many calls. Each call's own BeginChange and
  // CommitChange leave it open; an AbortChange ends it whole.
  bool transaction = false;
  // Bytes of staged images a transaction may hold in memory.
  size_t transactionBudget = kDefaultTransactionBudget;
  // A transaction past its budget writes its staged images out (a spill),
  // each block's old image appended to the journal first; the header stays
  // as the file has it until the commit.
  struct Spill {
    bool begun = false;  // the journal's header is written
    AppendedHeader header;
    uint32_t records = 0;  // old images in the journal
    // By block number: the block's old image is in the journal. Blocks past
    // the length at begin have none.
    std::vector<bool> journaled;
  } spill;
  std::vector<uint8_t> recordBytes;  // a batch of records, reused
  std::vector<uint8_t> runBytes;     // neighbouring images written as one
  // What an aborted change puts back: the header fields and the length as
  // they were when it began. (Not the file's: its keyCount may lag, and a
  // failed header write leaves fields the file has yet to take.)
  std::array<uint8_t, kHeaderFieldsLength> headerBeforeChange{};
  int64_t lengthBeforeChange = 0;

  std::string path;        // of the open index, absolute; its journal is beside it
  platform::File journal;  // from the first journaled commit to the close
  // A commit failed part-way and could not be rolled back: its journal stays
  // for the next open to roll back.
  bool journalLive = false;
  bool syncWrites = false;  // KARVO_SYNC=1: every commit is flushed
  // Opened read-only with a shared lock: nothing is ever written, and a new
  // index's root reads as an empty node without being created.
  bool readOnly = false;
  // A read-only open of a file whose change was cut off, by a process that
  // cannot write it: the journal's old images, read in place of the file's
  // blocks (fileLength is the length the journal restores).
  std::vector<JournalImage> overlay;
  std::vector<uint8_t> journalBytes;  // memory reused by each commit
  std::vector<JournalImage> oldImages;
  // Set by a failed write: the file may be inconsistent, so nothing more is
  // written to it (header included) until RecoverFailedWrite has put it back
  // (`repairable`: oldImages, repairLength and headerInFile say how), or it
  // is closed and reopened.
  bool writeFailed = false;
  bool repairable = false;
  int64_t repairLength = -1;  // -1: the length stays as it is
  platform::FileId fileId;    // identity of the file opened last
  bool hasFileId = false;

  // Sharing (share.cpp): the file is held only from TakeFile to LetGoOfFile.
  bool shared = false;
  Hold held = Hold::kNone;
  // kPending and kShared held exclusive: a commit writes (and keeps them
  // until the let-go that ends its call), or a transaction that spilled
  // keeps the file until its end.
  bool writing = false;
  // kShared held shared: a reader's take, or a reader's that became the
  // writer's. A writer that took the file to change holds kReserved alone
  // until its commit.
  bool sharedToRead = false;
  // A view of the header's first bytes (kStampEnd of them), mapped at the
  // open where the file system can: the stamp is compared without a system
  // call. Empty where nothing is mapped; the bytes are read then.
  platform::HeaderView headerView;
  // A read that takes no lock, from TryReadUnlocked to EndUnlockedRead: a
  // load that would read or write the file refuses (Fault::kNotHeld) and
  // notes it in `unlockedMissed`.
  bool unlockedRead = false;
  bool unlockedMissed = false;
  int waitMs = 0;  // of the take, for its commits
  // The stamp of the file as this store last knew it, its node cache true
  // for it; unknown (a file without a stamp) drops the cache at each take.
  bool stampKnown = false;
  ChangeStamp seenStamp;
  uint64_t commitSalt = 0;  // the stamp's salt this store's commits write
  // Counts the open's entries when a take finds that a host ended with the
  // file changed and open (the layer above's walk; null: cannot).
  bool (*countEntries)(const BlockStore& s, int64_t& count) = nullptr;
};

// The store of one open index (or of none). Its state is private: the
// functions below and the store's own files are all that touch it.
class BlockStore {
 private:
  friend struct StoreAccess;
  friend bool IsOpen(const BlockStore& s);
  friend int32_t RootNode(const BlockStore& s);
  friend void SetRootNode(BlockStore& s, int32_t v);
  friend bool UniqueKeys(const BlockStore& s);
  friend int32_t NextNewNode(const BlockStore& s);
  friend int32_t FreeListHead(const BlockStore& s);
  friend const Geometry& GeometryOf(const BlockStore& s);
  friend int64_t FileLengthOf(const BlockStore& s);
  friend bool IsReadOnly(const BlockStore& s);
  friend bool InTransaction(const BlockStore& s);
  friend bool Holds(const BlockStore& s, const NodeView& v);
  friend Status LoadNode(BlockStore& s, int32_t n, NodeView& out);
  friend std::span<const uint8_t> KeyAt(const BlockStore& s, const NodeView& v, int i);
  friend int32_t RecordAt(const BlockStore& s, const NodeView& v, int i);
  friend int32_t ChildAt(const BlockStore& s, const NodeView& v, int j);
  friend const Block& HeaderImage(const BlockStore& s);
  friend uint32_t KeyCount(const BlockStore& s);
  friend bool HasFailedWrite(const BlockStore& s);
  friend bool JournalLeftLive(const BlockStore& s);
  friend const platform::File& IndexFileOf(const BlockStore& s);
  friend std::span<const JournalImage> OverlayOf(const BlockStore& s);

  StoreState state_;
};

inline bool IsOpen(const BlockStore& s) { return s.state_.fileHandle.IsOpen(); }

// ---- header fields in headerBuffer (memory only) --------------------------
inline int32_t RootNode(const BlockStore& s) {
  return GetI32(s.state_.headerBuffer, kRootNodeOffset);
}
inline void SetRootNode(BlockStore& s, int32_t v) {
  PutI32(s.state_.headerBuffer, kRootNodeOffset, v);
}
inline bool UniqueKeys(const BlockStore& s) {
  return GetU16(s.state_.headerBuffer, kUniqueKeysOffset) != 0;
}
inline int32_t NextNewNode(const BlockStore& s) {
  return GetI32(s.state_.headerBuffer, kNextNewNodeOffset);
}
inline int32_t FreeListHead(const BlockStore& s) {
  return GetI32(s.state_.headerBuffer, kFreeListHeadOffset);
}
// keyCount and nodesInUse are kept for readers of the file; they wrap rather
// than overflow.
void AddToKeyCount(BlockStore& s, int delta);
void AddToNodesInUse(BlockStore& s, int delta);

// The geometry of the open index's nodes, fixed while it is open.
inline const Geometry& GeometryOf(const BlockStore& s) { return s.state_.geometry; }
inline int64_t FileLengthOf(const BlockStore& s) { return s.state_.fileLength; }
inline bool IsReadOnly(const BlockStore& s) { return s.state_.readOnly; }
inline bool InTransaction(const BlockStore& s) { return s.state_.transaction; }

// ---- node operations ----------------------------------------------------

// A node's new image, built by the caller before WriteNode puts it over its
// block. Not initialised by default: a split holds room for a hundred of
// them and sets only the ones it uses.
struct NodeImage {
  int32_t block;
  Block image;
};

// The count a view is loaded at: it goes up whenever what views show may
// change, a staged image moving in memory included. It starts at 1, so a
// view of generation 0 never holds.
inline uint64_t ViewGeneration(const StoreState& state) {
  return state.nodeGeneration + state.staged.Moves();
}
inline size_t RecentLoadSlot(int32_t n) {
  // Fibonacci hashing: the few nodes of one path rarely share a slot.
  return (static_cast<uint32_t>(n) * 0x9E3779B9U) >> 28;
}
static_assert(StoreState::kRecentLoads == 16, "RecentLoadSlot gives 4 bits");

// Whether `v` still shows its block as the store has it.
inline bool Holds(const BlockStore& s, const NodeView& v) {
  return v.generation == ViewGeneration(s.state_);
}

// out := a view of block n. Nothing is read when the block is cached, staged
// by the change or was the last one loaded; a block the cache holds is read
// where it stands there. The root of a new index (block 2 of a file that
// holds only the header) is created as a zero block; every other block past
// the end comes into being only through AllocateNode. Refused, with `out`
// holding nothing: a number below 2 or above the format's limit, a block past
// the end, a partial block, a node that NodeProblem() rejects, a failed read
// or write.
[[nodiscard]] Status LoadOtherNode(BlockStore& s, int32_t n, NodeView& out);
[[nodiscard]] inline Status LoadNode(BlockStore& s, int32_t n, NodeView& out) {
  const StoreState::RecentLoad& recent = s.state_.recentLoads[RecentLoadSlot(n)];
  const uint64_t generation = ViewGeneration(s.state_);
  if (recent.block == n && recent.generation == generation) {
    out = {n, recent.bytes, generation};
    return Status::Yes();
  }
  return LoadOtherNode(s, n, out);
}

// Keeps `v` showing its block: loads the block again only when the store
// changed what it holds since `v` was loaded.
[[nodiscard]] inline Status RefreshNode(BlockStore& s, NodeView& v) {
  if (Holds(s, v)) return Status::Yes();
  return LoadNode(s, v.block, v);
}

// Accessors of a node a view shows. REQUIRES: Holds(s, v); 1 <= i <= count,
// 0 <= j <= count.
inline int NodeCount(const NodeView& v) { return CountOf(*v.bytes); }
inline std::span<const uint8_t> KeyAt(const BlockStore& s, const NodeView& v, int i) {
  return KeyOf(*v.bytes, s.state_.geometry, i);
}
inline int32_t RecordAt(const BlockStore& s, const NodeView& v, int i) {
  return RecordOf(*v.bytes, s.state_.geometry, i);
}
inline int32_t ChildAt(const BlockStore& s, const NodeView& v, int j) {
  return ChildOf(*v.bytes, s.state_.geometry, j);
}

// Puts n.image over block n.block: at once, or staged while a change is in
// progress. Refused: a read-only index, an earlier failed write, a block
// number outside the format or a block not in the file.
[[nodiscard]] Status WriteNode(BlockStore& s, const NodeImage& n);

// Inside a change, `out` := the change's own image of the block `v` shows,
// for the caller to change in place: what building a NodeImage from the
// view and writing it would stage, without the copies. The block is staged
// from the view's bytes first when the change holds no image of it. Outside
// a change `out` is null and nothing happens (WriteNode writes through).
// Refused as WriteNode refuses. When the change staged the block before,
// the edit is made where its image stands and views hold on, `v` too,
// showing the edit as it is made; otherwise views stop holding, `v` too,
// though its bytes may be `out` itself. REQUIRES: Holds(s, v).
[[nodiscard]] Status EditInChange(BlockStore& s, const NodeView& v, Block*& out);

// block := a block for a new node: the head of the free-node chain, else the
// first block past the end (which then stands in the file, or in the change,
// as a zero block). Its bytes stay as they are (a free block's count is 0)
// until its image is written. Refused without any change: a chain head that
// is not a free block, or a nextNewNode that does not name the first block
// past the end of the file (a header left stale would hand out a block still
// in the tree). Views stay as they are unless a block is added.
[[nodiscard]] Status AllocateNode(BlockStore& s, int32_t& block);

// Checks, without changing the header or anything a view shows, that
// `count` AllocateNode calls in a row would succeed, refusing what
// AllocateNode would refuse (and a count above kMaxDepth + 1, more than any
// insertion asks for).
[[nodiscard]] Status ReserveNodes(BlockStore& s, int count);

// Allocates a block for each of `blocks`, in order, all or none: refused as
// ReserveNodes refuses, before anything changes; a failure part-way gives
// back what was taken, the header and the file's length as before.
[[nodiscard]] Status AllocateNodes(BlockStore& s, std::span<int32_t> blocks);

// Gives back the blocks past `length` that allocations of a change that then
// failed added to the file: the file is cut back to `length`. Failed, with
// every later write refused, when the file cannot be cut.
[[nodiscard]] Status CutBackTo(BlockStore& s, int64_t length);

// Puts `block` at the head of the free-node chain and writes it; with
// `clear`, as count 0, the link and zero bytes, otherwise as `current` with
// only child 0 replaced by the link.
[[nodiscard]] Status FreeNode(BlockStore& s, int32_t block, const Block& current, bool clear);

// ---- changes ----------------------------------------------------------

// Starts a change: until it ends, WriteNode, FreeNode and the blocks
// AllocateNode adds only stage new images, and the header changes in memory.
void BeginChange(BlockStore& s);

// Ends the change by writing what it staged, all or nothing against a process
// that dies at any point. A change of one block that stands in the file and
// of no header field but keyCount is one write of that block (the first such
// change after an open also sets the open mark, so that a reopen recounts).
// Any other change writes the old images of what it overwrites to the
// journal first, then the new images and the header, then invalidates the
// journal. Failed when it could not: nothing changed (journal not written),
// or the change was rolled back, or its journal is left for the next open.
[[nodiscard]] Status CommitChange(BlockStore& s);

// After a failed write, puts the file back as it was before the failed
// change (or header write) and lets changes be made again: the cause (a
// full disk, an I/O error) may be gone. Failed while it still cannot, or
// when the failure left nothing known to put back.
[[nodiscard]] Status RecoverFailedWrite(BlockStore& s);

// Ends the change without writing anything: the header and the length are as
// before it, and nothing it staged is held.
void AbortChange(BlockStore& s);

// ---- transactions -----------------------------------------------------

// Starts a transaction: every change until its end is part of one change,
// which reaches the file whole at CommitTransaction or not at all. Loads see
// its new images. A change that fails inside it (its AbortChange) ends it
// whole, as RollBackTransaction does. A write that failed before is put
// back first (the cause may be gone): failed, with no transaction
// begun, while it cannot be. REQUIRES: open, no change in progress.
[[nodiscard]] Status BeginTransaction(BlockStore& s);

// Commits what the transaction changed, as CommitChange commits a change:
// all of it or, when it fails, none (the transaction is then rolled back).
// The transaction is over either way.
[[nodiscard]] Status CommitTransaction(BlockStore& s);

// Ends the transaction without its changes: the index is as it was at
// BeginTransaction. Nothing when none is open.
void RollBackTransaction(BlockStore& s);

// The bytes of new images a transaction holds in memory before it writes
// them out; 0 sets kDefaultTransactionBudget again.
void SetTransactionBudget(BlockStore& s, size_t bytes);

// Writes the header's changed fields to the file so that it is current
// between calls (keyCount alone only while the file has no open mark); one
// small write, and none when nothing changed or a change is in progress (its
// commit writes the header). Failed when the write failed or an earlier
// write had failed. Not [[nodiscard]]: a caller that is already failing
// writes what it can and reports the first fault.
Status SyncHeader(BlockStore& s);

// ---- sharing ----------------------------------------------------------
// A store opened with OpenOptions::shared holds its file only from TakeFile
// to LetGoOfFile: other processes' handles read and write it in between.
// Taken to read, it shares the file with other readers and with one writer
// that has not begun to write; taken to change, it is that one writer, and
// its commit waits (a writer's turn is pending meanwhile, so that no new
// reader starts) until the readers are done, then writes. Every commit of a
// shared store leaves the file whole and current, header and keyCount
// included, and advances the header's change stamp, so that another store
// that takes the file next knows whether what it holds of it is still true.
// A store opened without `shared` holds its file for as long as it is open;
// TakeFile and LetGoOfFile do nothing there.

struct Taken {
  Status status = Status::Yes();
  // The file changed since this store last held it (another holder
  // committed, or the file was mended): every node the store kept that the
  // change may have written is gone (all of them, unless the one change was
  // a commit of one block), and a position from before must be found again
  // from its key and record.
  bool changed = false;
  // How long the take waited for other holders.
  int64_t waitedMs = 0;
};

// Takes the file for `hold`, waiting up to `waitMs` milliseconds for other
// holders (that is also how long this store's commits wait for readers
// until LetGoOfFile). Failed with Fault::kBusy when the time ran out, with
// nothing held. A file its last writer left part-way through a commit is
// put back (or, when this store may not write, read as put back) before the
// take returns. Taking kRead while holding kWrite, or the same hold again,
// holds on as it is. REQUIRES: open; no change in progress.
[[nodiscard]] Taken TakeFile(BlockStore& s, Hold hold, int waitMs);

// While a shared store holds kWrite, CommitChange and CommitTransaction
// wait up to that `waitMs` for the readers: Failed with kBusy when they
// kept it, with nothing written: a change is then undone, a transaction
// stays open and whole, to be committed again or rolled back. A
// transaction's spill waits as long; from its first spill the transaction
// keeps the readers out until it ends. A spill the readers keep out fails
// nothing: the images stay staged, over the budget, and the spill is tried
// again at the end of the next call (the commit takes the locks as any
// commit does).
//
// A take reads the header (and, when a journal stands beside the file,
// checks it): a file that no longer holds this index whole (no signature,
// another key length or order, shorter than its header says) fails the take
// with Fault::kDamaged; a journal that cannot be trusted fails it with
// kIoFailed, and one too big for a read-only store to read through with
// kNeedsWriter.

// Lets go of the file: after a commit or rollback, or with nothing changed.
// REQUIRES: no change or transaction in progress.
void LetGoOfFile(BlockStore& s);

bool IsShared(const BlockStore& s);
Hold HeldAs(const BlockStore& s);

// A read of a shared store that takes no lock: TryReadUnlocked begins it
// when the store holds nothing of the file (no take, no change, no
// transaction, no failed write, no journal read through) and the file's
// header, from its open mark through the pending record, is byte for byte
// what this store last validated (read through the mapped view, else with
// one read of those bytes): then no block of the file has changed since,
// and what the store holds answers as the file stands. Until
// EndUnlockedRead, a load that would read the file (or create the root)
// refuses with Fault::kNotHeld instead. EndUnlockedRead: true when the read
// met nothing the store does not hold; false when it did, and then what it
// answered must be thrown away and the read made again with the file
// taken (TakeFile ... LetGoOfFile). UnlockedReadMissed tells, in between,
// whether it met such a block already.
[[nodiscard]] bool TryReadUnlocked(BlockStore& s);
[[nodiscard]] bool EndUnlockedRead(BlockStore& s);
bool UnlockedReadMissed(const BlockStore& s);

// A reader's take on a file opened for sharing (platform::FileOpenForSharing)
// that no store holds, for tools that read it directly: the one protocol
// TakeFile's reader follows (through kPending, into kShared), waiting up to
// `waitMs`; kLocked when a writer kept the file for the whole wait, with
// nothing held. `waitedMs`: how long it waited. LetGoToRead lets go.
platform::FileStatus TakeToRead(const platform::File& file, int waitMs, int64_t& waitedMs);
void LetGoToRead(const platform::File& file);

// Whether the header `header` of the file open in `file` (`length` bytes
// long) records a one-block commit whose block did not reach the file: the
// commit was cut, and the entries are those of keyCountBefore. A block that
// cannot be read counts as cut. A file read through a journal's old images
// (`overlay`) is checked as they show it.
bool PendingCommitCut(const platform::File& file, const Block& header, int64_t length,
                      std::span<const JournalImage> overlay = {});

// ---- the open index, for the layers above ------------------------------

// The header as the open index has it: in memory, ahead of the file's
// between a change and the write that brings the file up to it.
inline const Block& HeaderImage(const BlockStore& s) { return s.state_.headerBuffer; }
inline uint32_t KeyCount(const BlockStore& s) {
  return GetU32(s.state_.headerBuffer, kKeyCountOffset);
}
// A write failed: nothing more is written until RecoverFailedWrite or a
// reopen puts the file back.
inline bool HasFailedWrite(const BlockStore& s) { return s.state_.writeFailed; }
// A commit failed part-way and could not be rolled back: whether the file
// holds the change is settled by the next open, from its journal.
inline bool JournalLeftLive(const BlockStore& s) { return s.state_.journalLive; }
// The open index file, and the old images a read-only open reads in place of
// its blocks (empty unless the journal of a change cut off part-way applies).
inline const platform::File& IndexFileOf(const BlockStore& s) { return s.state_.fileHandle; }
inline std::span<const JournalImage> OverlayOf(const BlockStore& s) { return s.state_.overlay; }

// ---- the journal file -------------------------------------------------

// What stands at the name of an index's journal. Anyone who can write the
// directory may have put it there, so it is trusted only when it is a
// regular file (not a link, a pipe or a device: never followed, never
// waited on) whose owner is the index file's owner or this process's user.
enum class JournalFile : uint8_t {
  kAbsent,     // nothing there (a directory at the name holds no journal either)
  kRead,       // a trusted regular file; its bytes were read
  kUntrusted,  // something that must be neither used nor removed; see `reason`
};
// Reads the journal at `path` beside the open index `index` into `bytes`
// (up to `maxLength`; a longer file is read as empty, no journal of ours);
// with `bytes` null, only tells whether it is trusted.
JournalFile ReadJournalFile(const platform::File& index, const char* path,
                            std::vector<uint8_t>* bytes, const char*& reason,
                            int64_t maxLength = int64_t{1} << 20);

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

// Called by the lifecycle when a file is opened, created or closed: nothing
// held from an earlier file may be taken for a block of this one. Empties the
// node cache too.
void ForgetNodes(BlockStore& s);

// Gives back all memory the store holds (node cache, staging, journal
// buffers), for a store that is closed and will not be used again.
void ReleaseMemory(BlockStore& s);

}  // namespace karvo::storage
