#include "bulk_build.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "progress.h"
#include "storage/lifecycle.h"
#include "tool.h"

namespace karvo::tool {
namespace {

namespace fs = std::filesystem;
using storage::Block;
using storage::Geometry;

// How many nodes a level of n items is cut into: as few as the fill target
// allows, but never so many that a node falls below the order, and never so
// few that one holds more than 2 * order. A level of m nodes keeps m - 1
// items as separators for the level above, so its nodes share n - m + 1
// entries, which fit when m * (order + 1) <= n + 1 <= m * (2 * order + 1).
int64_t NodesForLevel(int64_t n, int order, int target) {
  if (n <= 2 * order) return 1;
  const int64_t fewest = (n + 1 + 2 * order) / (2 * order + 1);
  const int64_t most = (n + 1) / (order + 1);
  const int64_t wanted = (n + 1 + target) / (target + 1);
  return std::clamp(wanted, fewest, most);
}

// Collects finished nodes and writes them in runs of consecutive blocks.
class BlockWriter {
 public:
  BlockWriter(const platform::File& file, const std::string& name) : file_(file), name_(name) {
    buffer_.reserve(kRun);
  }

  int32_t Put(const Block& node) {
    buffer_.push_back(node);
    const int32_t number = next_++;
    if (buffer_.size() == kRun) Flush();
    return number;
  }
  void Flush() {
    if (buffer_.empty()) return;
    const int32_t first = next_ - static_cast<int32_t>(buffer_.size());
    if (!platform::FileWriteAt(file_, storage::BlockOffset(first), buffer_.front().data(),
                               buffer_.size() * storage::kBlockSize))
      FailFile(name_, "writing blocks " + std::to_string(first) + " to " +
                          std::to_string(next_ - 1) + " of the new index failed");
    buffer_.clear();
  }
  int32_t next() const { return next_; }

 private:
  static constexpr size_t kRun = 256;
  const platform::File& file_;
  const std::string& name_;
  std::vector<Block> buffer_;
  int32_t next_ = storage::kFirstNodeBlock;
};

struct Level {
  // Items of the level as entry numbers; empty for the leaves, whose items
  // are all entries in order.
  std::vector<uint32_t> items;
  std::vector<int32_t> children;  // n + 1 block numbers; empty for the leaves
  int64_t count = 0;
};

// Writes the nodes of one level and returns the level above: the separators
// between its nodes and the nodes themselves as children.
Level BuildLevel(const Level& level, int64_t nodes, const EntryTable& entries,
                 const Geometry& g, BlockWriter& writer, Progress* progress) {
  const bool leaves = level.children.empty();
  auto item = [&](int64_t k) {
    return leaves ? static_cast<size_t>(k) : level.items[static_cast<size_t>(k)];
  };
  auto child = [&](int64_t k) {
    return leaves ? 0 : level.children[static_cast<size_t>(k)];
  };
  Level up;
  up.items.reserve(static_cast<size_t>(nodes - 1));
  up.children.reserve(static_cast<size_t>(nodes));
  const int64_t shared = level.count - (nodes - 1);
  const int64_t base = shared / nodes;
  const int64_t extra = shared % nodes;
  int64_t p = 0;
  for (int64_t j = 0; j < nodes; ++j) {
    const int k = static_cast<int>(base + (j < extra ? 1 : 0));
    Block node{};
    storage::SetCount(node, k);
    storage::SetChild(node, g, 0, child(p));
    for (int i = 1; i <= k; ++i) {
      storage::SetKeyRecord(node, g, i, entries.KeyRecord(item(p + i - 1)));
      storage::SetChild(node, g, i, child(p + i));
    }
    up.children.push_back(writer.Put(node));
    p += k;
    if (j + 1 < nodes) up.items.push_back(static_cast<uint32_t>(item(p++)));
    if (leaves && progress != nullptr) progress->Update(static_cast<uint64_t>(p));
  }
  up.count = nodes - 1;
  return up;
}

std::string TemporaryName(const std::string& path) {
  return path + ".tmp" + std::to_string(::getpid());
}

}  // namespace

Destination::Destination(const std::string& path, bool replace)
    : path_(path), temporary_(TemporaryName(path)), replace_(replace) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::exists(st)) {
    if (!replace) FailFile(path, "already exists (give --force to replace an index file)");
    if (!fs::is_regular_file(st)) FailFile(path, "is not a regular file; not replaced");
    switch (platform::FileOpen(path.c_str(), heldOld_)) {
      case platform::FileStatus::kOk: break;
      case platform::FileStatus::kLocked:
        FailFile(path, "another process holds the index open; not replaced");
      default: FailFile(path, "cannot be opened to check that it is an index; not replaced");
    }
    storage::Block header{};
    int64_t length = 0;
    const bool isIndex = platform::FileLength(heldOld_, length) && length >= storage::kBlockSize &&
                         platform::FileReadAt(heldOld_, 0, header.data(), header.size()) &&
                         storage::SignatureAccepted(header);
    if (!isIndex && length != 0) {
      platform::FileClose(heldOld_);
      FailFile(path, "is not an index file; it is never replaced");
    }
  }
  fs::remove(temporary_, ec);
}

Destination::~Destination() {
  if (!committed_) {
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
  platform::FileClose(heldOld_);
}

void Destination::Commit() {
  std::error_code ec;
  if (heldOld_.IsOpen()) {
    fs::rename(temporary_, path_, ec);
  } else {
    // A hard link fails when the name was taken meanwhile, where a rename
    // would silently replace whatever took it.
    fs::create_hard_link(temporary_, path_, ec);
    if (!ec) {
      fs::remove(temporary_, ec);
      ec.clear();
    } else if (ec != std::errc::file_exists) {
      // A file system without hard links: a rename, when the name is still
      // free just before it.
      std::error_code statusError;
      if (!fs::exists(fs::symlink_status(path_, statusError))) {
        ec.clear();
        fs::rename(temporary_, path_, ec);
      }
    }
  }
  if (ec) FailFile(path_, "cannot be put in place: " + ec.message());
  committed_ = true;
}

BuildSummary BuildIndex(const Destination& dest, const EntryTable& entries, bool unique,
                        int fillPercent, Progress* progress) {
  const int16_t keyLength = static_cast<int16_t>(entries.keyLength());
  const int order = storage::OrderFor(keyLength);
  const int target = std::clamp((2 * order * fillPercent + 50) / 100, order, 2 * order);
  const int64_t n = static_cast<int64_t>(entries.size());
  if (n > std::numeric_limits<int32_t>::max())
    Fail(kExitUsage, "too many entries for one index (" + std::to_string(n) + ")");

  // Plan the levels first: nothing is written for entries that cannot fit.
  std::vector<int64_t> plan;
  int64_t totalNodes = 0;
  if (n > 0) {
    for (int64_t items = n;;) {
      const int64_t nodes = NodesForLevel(items, order, target);
      plan.push_back(nodes);
      totalNodes += nodes;
      if (nodes == 1) break;
      items = nodes - 1;
    }
  }
  if (totalNodes + 1 > storage::kMaxBlockNumber)
    Fail(kExitUsage, std::to_string(n) + " entries need " + std::to_string(totalNodes) +
                         " node blocks, more than one index file can address");

  auto store = std::make_unique<storage::BlockStore>();
  const std::string& path = dest.temporaryPath();
  const storage::CreateOutcome created =
      storage::CreateIndex(*store, path.c_str(), keyLength, unique ? 1 : 0);
  // Messages name the destination: the temporary file is the tool's own
  // business.
  if (created != storage::CreateOutcome::kCreated)
    FailFile(dest.path(), std::string(storage::Describe(created)) + " (its directory may be missing "
                          "or not writable)");
  const storage::OpenResult opened = storage::OpenIndex(*store, path.c_str());
  if (opened.outcome != storage::OpenOutcome::kOpened)
    FailFile(dest.path(), storage::Describe(opened.outcome));

  // An empty index is its header alone; the library writes its root, an
  // empty leaf, when it is first used, and counts it already.
  BuildSummary summary{1, 1, storage::kFirstNodeBlock};
  if (n > 0) {
    summary.height = 0;
    BlockWriter writer(store->fileHandle, dest.path());
    if (progress != nullptr) progress->Begin("building", static_cast<uint64_t>(n));
    Level level;
    level.count = n;
    for (const int64_t nodes : plan) {
      level = BuildLevel(level, nodes, entries, store->geometry, writer, progress);
      if (progress != nullptr && summary.height == 0) progress->End();
      ++summary.height;
    }
    writer.Flush();
    summary.nodes = totalNodes;
    summary.rootNode = writer.next() - 1;

    storage::HeaderFields h = storage::ReadHeader(store->headerBuffer);
    h.rootNode = summary.rootNode;
    h.nextNewNode = writer.next();
    h.freeListHead = 0;
    h.nodesInUse = static_cast<uint16_t>(totalNodes % 65536);
    h.keyCount = static_cast<int32_t>(n);
    storage::WriteHeader(store->headerBuffer, h);
  }
  if (!storage::CloseIndex(*store)) FailFile(dest.path(), "writing the header failed");
  return summary;
}

}  // namespace karvo::tool
