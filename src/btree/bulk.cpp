#include "btree/bulk.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/block_file.h"

namespace karvo::btree {
namespace {

using storage::Block;

// How many nodes a level of n items is cut into: as few as the fill target
// allows, but never so many that a node falls below the order, and never so
// few that one holds more than 2 * order. A level of m nodes keeps m - 1
// items as separators for the level above, so its nodes share n - m + 1
// entries, which fit when m * (order + 1) <= n + 1 <= m * (2 * order + 1).
int64_t NodesForLevel(int64_t n, int order, int target) {
  if (n <= int64_t{2} * order) return 1;
  const int64_t fewest = (n + 1 + int64_t{2} * order) / (int64_t{2} * order + 1);
  const int64_t most = (n + 1) / (order + 1);
  const int64_t wanted = (n + 1 + target) / (target + 1);
  return std::clamp(wanted, fewest, most);
}

// The node counts of the levels, leaves first, for n entries; empty for none.
std::vector<int64_t> PlanLevels(int64_t n, int order, int target) {
  std::vector<int64_t> plan;
  if (n == 0) return plan;
  for (int64_t items = n;;) {
    const int64_t nodes = NodesForLevel(items, order, target);
    plan.push_back(nodes);
    if (nodes == 1) break;
    items = nodes - 1;
  }
  return plan;
}

int64_t Total(const std::vector<int64_t>& plan) {
  int64_t total = 0;
  for (const int64_t nodes : plan) total += nodes;
  return total;
}

// The entries a node of a level is filled to.
int FillTarget(int order, int fillPercent) {
  return std::clamp((2 * order * fillPercent + 50) / 100, order, 2 * order);
}

// The plan fits when its nodes, after the header, stay within the block
// numbers and its entries within keyCount's 32 bits.
bool Fits(const std::vector<int64_t>& plan, int64_t count, int64_t maxBlock) {
  return count <= std::numeric_limits<int32_t>::max() && Total(plan) + 1 <= maxBlock;
}

}  // namespace

// Collects finished nodes and writes them in runs of consecutive blocks.
class BulkBuild::BlockWriter {
 public:
  // The blocks get consecutive numbers from `first`.
  BlockWriter(const platform::File& file, int32_t first) : file_(file), next_(first) {
    buffer_.reserve(kRun);
  }

  // The node's block number; false in `written` when a run's write failed.
  int32_t Put(const Block& node, bool& written) {
    buffer_.push_back(node);
    const int32_t number = next_++;
    written = buffer_.size() < kRun || Flush();
    return number;
  }
  bool Flush() {
    if (buffer_.empty()) return true;
    const bool written = storage::WriteBlocks(file_, First(), buffer_.data(), buffer_.size());
    if (written) buffer_.clear();
    return written;
  }
  // The blocks of the run in the buffer.
  int32_t First() const { return next_ - static_cast<int32_t>(buffer_.size()); }
  int32_t Last() const { return next_ - 1; }

 private:
  static constexpr size_t kRun = 256;
  const platform::File& file_;
  std::vector<Block> buffer_;
  int32_t next_;
};

struct BulkBuild::Level {
  int64_t nodes = 0, base = 0, extra = 0;  // node j holds base + (j < extra) items
  int32_t first = 0;                       // block of node 0
  std::unique_ptr<BlockWriter> writer;
  int64_t j = 0;               // the node being filled
  int k = 0;                   // its items so far
  bool separatorNext = false;  // node j is written; the next item goes up
  Block node{};
  int Size() const { return static_cast<int>(base + (j < extra ? 1 : 0)); }
};

int64_t MostBulkEntries(int keyLength, int fillPercent, int64_t maxBlock) {
  const int order = storage::OrderFor(static_cast<int16_t>(keyLength));
  if (order < 1) return 0;
  const int target = FillTarget(order, fillPercent);
  auto fits = [&](int64_t n) { return Fits(PlanLevels(n, order, target), n, maxBlock); };
  int64_t low = 0;
  int64_t high = std::numeric_limits<int32_t>::max();
  if (fits(high)) return high;
  while (high - low > 1) {
    const int64_t mid = low + (high - low) / 2;
    (fits(mid) ? low : high) = mid;
  }
  return low;
}

BulkBuild::BulkBuild(int keyLength, bool unique, int fillPercent, int64_t count, int64_t maxBlock)
    : unique_(unique), count_(count), lastKey_(static_cast<size_t>(keyLength)) {
  const int order = storage::OrderFor(static_cast<int16_t>(keyLength));
  // Planned first: nothing is written for entries that cannot fit.
  plan_ = PlanLevels(count, order, FillTarget(order, fillPercent));
  if (!Fits(plan_, count, maxBlock)) status_ = BulkStatus::kTooMany;
  // The header the library gives a new index, completed when the tree is
  // written and written last.
  header_ = storage::NewHeaderBlock(static_cast<int16_t>(keyLength), unique ? 1 : 0);
  g_ = storage::GeometryOf(storage::ReadHeader(header_));
  if (count > 0) {
    shape_.height = static_cast<int>(plan_.size());
    shape_.nodes = Total(plan_);
    // Each level's nodes take the blocks after those of the levels below
    // it, so the leaves come first and the root last.
    shape_.rootNode = static_cast<int32_t>(
        std::min<int64_t>(storage::kFirstNodeBlock + shape_.nodes - 1, storage::kMaxBlockNumber));
  }
}

BulkBuild::~BulkBuild() = default;

void BulkBuild::Begin(const platform::File& file) {
  file_ = &file;
  int32_t first = storage::kFirstNodeBlock;
  int64_t items = count_;
  for (const int64_t nodes : plan_) {
    Level level;
    level.nodes = nodes;
    const int64_t shared = items - (nodes - 1);
    level.base = shared / nodes;
    level.extra = shared % nodes;
    level.first = first;
    level.writer = std::make_unique<BlockWriter>(file, first);
    levels_.push_back(std::move(level));
    first += static_cast<int32_t>(nodes);
    items = nodes - 1;
  }
}

BulkStatus BulkBuild::Stop(BulkStatus why) {
  if (status_ == BulkStatus::kOk) status_ = why;
  return status_;
}

// The items of a level come in order, each node's children between them:
// child 0, items and children up to the node's size, then one item that
// goes up as the separator before the next node. Leaves have no children.
void BulkBuild::PutItem(size_t l, std::span<const uint8_t> keyRecord) {
  Level& level = levels_[l];
  if (level.separatorNext) {
    level.separatorNext = false;
    ++level.j;
    level.k = 0;
    level.node = Block{};
    PutItem(l + 1, keyRecord);
    return;
  }
  ++level.k;
  storage::SetKeyRecord(level.node, g_, level.k, keyRecord);
  if (l == 0 && level.k == level.Size()) Complete(l);
}

void BulkBuild::PutChild(size_t l, int32_t child) {
  Level& level = levels_[l];
  storage::SetChild(level.node, g_, level.k, child);
  if (level.k == level.Size()) Complete(l);
}

void BulkBuild::Complete(size_t l) {
  Level& level = levels_[l];
  storage::SetCount(level.node, level.k);
  const int32_t first = level.writer->First();
  bool written = true;
  const int32_t block = level.writer->Put(level.node, written);
  if (!written) {
    failedWrite_ = {first, level.writer->Last()};
    Stop(BulkStatus::kWriteFailed);
  }
  level.separatorNext = true;
  if (l + 1 < levels_.size()) PutChild(l + 1, block);
}

BulkStatus BulkBuild::Add(std::span<const uint8_t> keyRecord) {
  if (status_ != BulkStatus::kOk) return status_;
  if (added_ == count_) return Stop(BulkStatus::kWrongCount);
  const std::span<const uint8_t> key = keyRecord.first(lastKey_.size());
  if (added_ > 0) {
    const int order = storage::CompareKeys(key, lastKey_);
    if (order < 0) return Stop(BulkStatus::kOutOfOrder);
    if (order == 0 && unique_) return Stop(BulkStatus::kRepeatedKey);
  }
  std::copy(key.begin(), key.end(), lastKey_.begin());
  PutItem(0, keyRecord);
  ++added_;
  return status_;
}

BulkStatus BulkBuild::Finish() {
  if (status_ != BulkStatus::kOk) return status_;
  if (added_ != count_) return Stop(BulkStatus::kWrongCount);
  // An empty index is its header alone; the library writes its root, an
  // empty leaf, when it is first used, and counts it already.
  if (count_ > 0) {
    for (Level& level : levels_) {
      if (!level.writer->Flush()) {
        failedWrite_ = {level.writer->First(), level.writer->Last()};
        return Stop(BulkStatus::kWriteFailed);
      }
    }
    storage::HeaderFields h = storage::ReadHeader(header_);
    h.rootNode = shape_.rootNode;
    h.nextNewNode = shape_.rootNode + 1;
    h.freeListHead = 0;
    h.nodesInUse = static_cast<uint16_t>(shape_.nodes % 65536);
    h.keyCount = static_cast<int32_t>(count_);
    storage::WriteHeader(header_, h);
  }
  if (!storage::WriteBlocks(*file_, 1, &header_, 1)) {
    failedWrite_ = {1, 1};
    return Stop(BulkStatus::kWriteFailed);
  }
  return status_;
}

}  // namespace karvo::btree
