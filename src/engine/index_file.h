// The engine as the command-line tool uses it, on one small interface: an
// index opened with the library's own open rules and the engine's
// operations on it, with outcomes as values; a file read as it stands
// (header, blocks with the format's checks, the defensive walk, the
// verifier); and the bulk build's block writes. Nothing behind it hands out
// a field of the engine's state, so the engine's records can change without
// the tools. IndexFile owns its state; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "btree/tree.h"
#include "btree/verify.h"
#include "btree/walk.h"
#include "platform/file.h"
#include "storage/format.h"
#include "storage/lifecycle.h"

namespace karvo::engine {

using btree::Key;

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

// What an operation came to.
enum class Outcome : uint8_t {
  kYes,     // found, added, deleted
  kNo,      // not found, or refused (the key is present in a unique index)
  kFailed,  // the block store refused a block or the system failed; see LastFault
};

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

  // Key bytes fitted to the key length as the library fits keys: padded on
  // the right with blanks, or cut.
  Key FitKey(std::string_view bytes) const;

  // The operations behind BTFINDKEY, BTADDKEY and BTDELETEKEY; Find sets
  // `record` to the found entry's record number, else -1.
  Outcome Find(const Key& key, int32_t& record);
  Outcome Add(const Key& key, int32_t record);
  Outcome Delete(const Key& key, int32_t record);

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
  Outcome Ran(const storage::Status& status);

  std::unique_ptr<btree::TreeState> tree_;  // large: on the heap
  storage::Status last_;                    // of the last operation
  bool open_ = false;
};

// Key bytes fitted to the key length of `g` as the library fits keys.
Key FitKey(const storage::Geometry& g, std::string_view bytes);

// ---- a file read as it stands ---------------------------------------------
// For the readers that take a file as it stands, also one whose host died:
// the caller opens it (platform::FileOpenShared) and keeps it open.

// Reads block 1; false when the file is shorter than a block or the read
// failed.
bool ReadHeaderBlock(const platform::File& file, int64_t length, storage::Block& out);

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

// Writes whole blocks of a new index, the first as block `first` (1 is the
// header), with the block numbers checked; false when refused or failed.
[[nodiscard]] bool WriteBlocks(const platform::File& file, int32_t first,
                               const storage::Block* blocks, size_t count);

}  // namespace karvo::engine
