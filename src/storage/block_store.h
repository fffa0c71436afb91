// The block store: the engine's only way to node blocks of the open index.
// It holds one node, the NodeBuffer, tagged with its block number
// (cachedNode); the engine loads a block by number (it becomes requestedNode),
// edits the buffer through the accessors and writes it back before it loads
// another. LoadNode never writes the buffer back: a change that is not
// written is dropped by the next load.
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
#include "storage/status.h"

namespace karvo::storage {

using NodeBuffer = Block;

struct BlockStore {
  platform::File fileHandle;  // the open index file; closed: no index open
  int32_t requestedNode = 0;  // the block last loaded or allocated, which WriteNode writes
  int32_t cachedNode = 0;     // the block the NodeBuffer holds; 0: none
  NodeBuffer nodeBuffer{};
  // Where the held node's bytes are: a block of the node cache, loaded
  // without a copy, or null for the NodeBuffer. Read through HeldNode().
  const Block* cachedView = nullptr;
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
  std::vector<JournalImage> staged;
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
};

inline bool IsOpen(const BlockStore& s) { return s.fileHandle.IsOpen(); }

// ---- header fields in headerBuffer (memory only) --------------------------
inline int32_t RootNode(const BlockStore& s) { return GetI32(s.headerBuffer, kRootNodeOffset); }
inline void SetRootNode(BlockStore& s, int32_t v) { PutI32(s.headerBuffer, kRootNodeOffset, v); }
inline bool UniqueKeys(const BlockStore& s) {
  return GetU16(s.headerBuffer, kUniqueKeysOffset) != 0;
}
inline int32_t NextNewNode(const BlockStore& s) {
  return GetI32(s.headerBuffer, kNextNewNodeOffset);
}
inline int32_t FreeListHead(const BlockStore& s) {
  return GetI32(s.headerBuffer, kFreeListHeadOffset);
}
// keyCount and nodesInUse are kept for readers of the file; they wrap rather
// than overflow.
void AddToKeyCount(BlockStore& s, int delta);
void AddToNodesInUse(BlockStore& s, int delta);

// The geometry of the open index's nodes, fixed while it is open.
inline const Geometry& GeometryOf(const BlockStore& s) { return s.geometry; }
inline int64_t FileLengthOf(const BlockStore& s) { return s.fileLength; }
inline bool IsReadOnly(const BlockStore& s) { return s.readOnly; }

// ---- node operations ----------------------------------------------------

// Holds block n: requestedNode := n, and once it is loaded cachedNode := n,
// its bytes readable through HeldNode(). Nothing is read when the block is
// already held, or cached (then no bytes are copied either). The root of a
// new index (block 2 of a file that holds only the header) is created as a
// zero block; every other block past the end comes into being only through
// AllocateNode. Refused: a number below 2 or above the format's limit, a
// block past the end, a partial block, a node that NodeProblem() rejects, a
// failed read or write.
// Nothing but a comparison when the block is held: a move inside one node
// loads the node it is on again and again.
[[nodiscard]] Status LoadOtherNode(BlockStore& s, int32_t n);
[[nodiscard]] inline Status LoadNode(BlockStore& s, int32_t n) {
  if (n == s.cachedNode && n != 0) {
    s.requestedNode = n;
    return Status::Yes();
  }
  return LoadOtherNode(s, n);
}

// The block last asked for by LoadNode or an allocation: the node held once
// that succeeded, and the current node of a position.
inline int32_t HeldBlock(const BlockStore& s) { return s.requestedNode; }

// Holds `image` as block n without reading the block: NodeBuffer := image,
// requestedNode := cachedNode := n, as if the block had been loaded and
// changed. For changes that build a block's new image before they write it.
// Refused: a block number outside the format or a block not in the file.
[[nodiscard]] Status HoldNodeImage(BlockStore& s, int32_t n, const Block& image);

// Writes the NodeBuffer to block requestedNode.
// REQUIRES: requestedNode == cachedNode (the buffer holds the block it names).
[[nodiscard]] Status WriteNode(BlockStore& s);

// requestedNode := a block for a new node, held in the NodeBuffer with count
// 0: the head of the free-node chain, else the first block past the end.
// Refused without any change: a chain head that is not a free block, or a
// nextNewNode that does not name the first block past the end of the file
// (a header left stale would hand out a block still in the tree).
[[nodiscard]] Status AllocateNode(BlockStore& s);

// Checks, without changing the header, that `count` AllocateNode calls in a
// row would succeed, refusing what AllocateNode would refuse (and a count
// above kMaxDepth, more than any insertion asks for). Loads free blocks into
// the NodeBuffer to check them, so the caller reloads its node afterwards.
[[nodiscard]] Status ReserveNodes(BlockStore& s, int count);

// Gives back the blocks past `length` that allocations of a change that then
// failed added to the file: the file is cut back to `length` and nothing is
// held. Failed, with every later write refused, when the file cannot be cut.
[[nodiscard]] Status CutBackTo(BlockStore& s, int64_t length);

// Puts block requestedNode (held in the NodeBuffer) at the head of the
// free-node chain and writes it; with `clear`, as count 0, the link and zero
// bytes, otherwise with only child 0 replaced by the link.
[[nodiscard]] Status FreeNode(BlockStore& s, bool clear);

// The bytes of the node held (block cachedNode), read-only. A node loaded
// from the cache is read where the cache holds it, without a copy.
inline const Block& HeldNode(const BlockStore& s) {
  return s.cachedView != nullptr ? *s.cachedView : s.nodeBuffer;
}

// The node held, to change in place before WriteNode: its bytes are first
// copied into the NodeBuffer when they are read from the cache.
Block& EditNode(BlockStore& s);

// Accessors of the node held. REQUIRES: 1 <= i <= count, 0 <= j <= count.
inline int NodeCount(const BlockStore& s) { return CountOf(HeldNode(s)); }
inline std::span<const uint8_t> KeyAt(const BlockStore& s, int i) {
  return KeyOf(HeldNode(s), s.geometry, i);
}
inline int32_t RecordAt(const BlockStore& s, int i) { return RecordOf(HeldNode(s), s.geometry, i); }
inline int32_t ChildAt(const BlockStore& s, int j) { return ChildOf(HeldNode(s), s.geometry, j); }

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

// Writes the header's changed fields to the file so that it is current
// between calls (keyCount alone only while the file has no open mark); one
// small write, and none when nothing changed or a change is in progress (its
// commit writes the header). Failed when the write failed or an earlier
// write had failed. Not [[nodiscard]]: a caller that is already failing
// writes what it can and reports the first fault.
Status SyncHeader(BlockStore& s);

// ---- the open index, for the layers above ------------------------------

// The header as the open index has it: in memory, ahead of the file's
// between a change and the write that brings the file up to it.
inline const Block& HeaderImage(const BlockStore& s) { return s.headerBuffer; }
inline uint32_t KeyCount(const BlockStore& s) { return GetU32(s.headerBuffer, kKeyCountOffset); }
// A write failed: nothing more is written until RecoverFailedWrite or a
// reopen puts the file back.
inline bool HasFailedWrite(const BlockStore& s) { return s.writeFailed; }
// A commit failed part-way and could not be rolled back: whether the file
// holds the change is settled by the next open, from its journal.
inline bool JournalLeftLive(const BlockStore& s) { return s.journalLive; }
// The open index file, and the old images a read-only open reads in place of
// its blocks (empty unless the journal of a change cut off part-way applies).
inline const platform::File& IndexFileOf(const BlockStore& s) { return s.fileHandle; }
inline std::span<const JournalImage> OverlayOf(const BlockStore& s) { return s.overlay; }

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
