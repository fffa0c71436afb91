// Builds a new index bottom-up from entries in key order, as a B-tree of the
// same format that the library then changes like any other: leaves first,
// left to right, then each level of inner nodes above them, every block
// written once. The count comes first, so that the shape of every level is
// planned before the first entry; the entries then stream through, one node
// per level in memory. Every node but the root holds order to 2 * order
// entries, all leaves are on one level, and equal keys keep the order they
// came in. The file written is the caller's: new and empty, made and put in
// place by the caller once the build is whole.
// A BulkBuild is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/file.h"
#include "storage/format.h"

namespace karvo::btree {

// Fill of the nodes, in percent of 2 * order: 100 packs every node full (the
// smallest file, but the first insertion into a full leaf splits it); lower
// values, down to 50, leave room.
inline constexpr int kFullFill = 100;
inline constexpr int kLeastFill = 50;

enum class BulkStatus : uint8_t {
  kOk,
  kTooMany,      // the entries need more blocks than the file may have
  kOutOfOrder,   // an entry's key is smaller than the one before it
  kRepeatedKey,  // (unique keys) an entry's key equals the one before it
  kWrongCount,   // more or fewer entries came than were planned
  kWriteFailed,  // the system failed a write (BulkBuild::failedWrite says where)
};

// The shape of the tree a build writes.
struct BulkShape {
  int height = 1;     // an empty index has its (unwritten) root leaf
  int64_t nodes = 1;  // node blocks in the tree
  int32_t rootNode = storage::kFirstNodeBlock;
};

// The most entries one index file whose block numbers stay at or below
// `maxBlock` holds at this key length and fill; 0 when the key length gives
// no order. REQUIRES: fillPercent in kLeastFill..kFullFill.
int64_t MostBulkEntries(int keyLength, int fillPercent,
                        int64_t maxBlock = storage::kMaxBlockNumber);

class BulkBuild {
 public:
  // Plans the levels of an index of `count` entries whose blocks stay at or
  // below `maxBlock`; status() is kTooMany when they cannot.
  // REQUIRES: storage::OrderFor(keyLength) >= 1; fillPercent in
  // kLeastFill..kFullFill; count >= 0.
  BulkBuild(int keyLength, bool unique, int fillPercent, int64_t count,
            int64_t maxBlock = storage::kMaxBlockNumber);
  ~BulkBuild();
  BulkBuild(const BulkBuild&) = delete;
  BulkBuild& operator=(const BulkBuild&) = delete;

  // kOk while the build may go on; else what stopped it, which every later
  // call returns again.
  BulkStatus status() const { return status_; }
  // The shape planned, and written once Finish returned kOk.
  const BulkShape& shape() const { return shape_; }
  // After kWriteFailed: the first and last block of the write that failed
  // (1 to 1 for the header).
  std::pair<int32_t, int32_t> failedWrite() const { return failedWrite_; }

  // Writes the build into `file`, which must stay open until Finish.
  // REQUIRES: status() is kOk; called once, before Add.
  void Begin(const platform::File& file);
  // The next entry: its key and its record number's 4 bytes (the layout of
  // an entry in a node). Refused, with nothing more written, when it comes
  // before the entry added last, or equals it in an index of unique keys.
  BulkStatus Add(std::span<const uint8_t> keyRecord);
  // Writes the last nodes and then the header.
  BulkStatus Finish();

 private:
  struct Level;
  class BlockWriter;

  void PutItem(size_t level, std::span<const uint8_t> keyRecord);
  void PutChild(size_t level, int32_t child);
  void Complete(size_t level);
  BulkStatus Stop(BulkStatus why);

  BulkStatus status_ = BulkStatus::kOk;
  bool unique_;
  int64_t count_;
  int64_t added_ = 0;
  BulkShape shape_;
  std::pair<int32_t, int32_t> failedWrite_{0, 0};
  const platform::File* file_ = nullptr;
  storage::Block header_{};
  storage::Geometry g_{};
  std::vector<int64_t> plan_;  // node counts of the levels, leaves first
  std::vector<Level> levels_;
  std::vector<uint8_t> lastKey_;
};

}  // namespace karvo::btree
