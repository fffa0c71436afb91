#include "bulk_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "progress.h"
#include "signals.h"
#include "temporary.h"
#include "tool.h"

namespace karvo::tool {
namespace {

namespace fs = std::filesystem;
using toolkit::Block;
using toolkit::Geometry;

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

}  // namespace

// Collects finished nodes and writes them in runs of consecutive blocks.
class BlockWriter {
 public:
  // The blocks get consecutive numbers from `first`.
  BlockWriter(const toolkit::File& file, const std::string& name, int32_t first)
      : file_(file), name_(name), next_(first) {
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
    if (!toolkit::WriteBlocks(file_, first, buffer_.data(), buffer_.size()))
      FailFile(name_, "writing blocks " + std::to_string(first) + " to " +
                          std::to_string(next_ - 1) + " of the new index failed");
    buffer_.clear();
  }
  int32_t next() const { return next_; }

 private:
  static constexpr size_t kRun = 256;
  const toolkit::File& file_;
  const std::string& name_;
  std::vector<Block> buffer_;
  int32_t next_;
};

namespace {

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

// The largest block number a new index may use: the format's, or, as a
// test hook that lets a small input fill an index, a lower one from
// KARVO_MAX_BLOCKS.
int64_t MaxBlockNumber() {
  const char* text = std::getenv("KARVO_MAX_BLOCKS");
  const long long lower = text != nullptr ? std::atoll(text) : 0;
  return lower > 0 ? std::min<int64_t>(lower, toolkit::kMaxBlockNumber) : toolkit::kMaxBlockNumber;
}

int FillTarget(int order, int fillPercent) {
  return std::clamp((2 * order * fillPercent + 50) / 100, order, 2 * order);
}

// NAME.tmpPID beside the destination, or, when that would be longer than a
// name may be (a destination name of 246 bytes or more), a short hidden
// name in the same directory.
std::string TemporaryName(const fs::path& path) {
  const std::string suffix = ".tmp" + std::to_string(::getpid());
  const std::string name = path.filename().string();
  if (name.size() + suffix.size() <= 255) return path.string() + suffix;
  return (path.parent_path() / (".karvo" + suffix)).string();
}

}  // namespace

Destination::Destination(const std::string& path, bool replace, OpenWait wait)
    : path_(path), replace_(replace) {
  const fs::path p(path);
  directory_ = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  temporary_ = TemporaryName(p);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::exists(st)) {
    if (!replace) FailFile(path, "already exists (give --force to replace an index file)");
    if (!fs::is_regular_file(st)) FailFile(path, "is not a regular file; not replaced");
    switch (toolkit::OpenFileWaiting(path.c_str(), toolkit::FileAccess::kWrite, wait.waitMs,
                                     heldOld_)) {
      case toolkit::FileStatus::kOk: break;
      case toolkit::FileStatus::kLocked:
        FailFile(path, "another process holds the index open; not replaced" +
                           std::string(wait.waitMs > 0 ? "; waited " + std::to_string(wait.waitMs) +
                                                             " ms for it"
                                                       : " (--wait MS waits for it)"));
      default: FailFile(path, "cannot be opened to check that it is an index; not replaced");
    }
    toolkit::Block header{};
    int64_t length = 0;
    const bool isIndex = toolkit::FileLength(heldOld_, length) &&
                         toolkit::ReadHeaderBlock(heldOld_, length, header) &&
                         toolkit::SignatureAccepted(header);
    if (!isIndex && length != 0) {
      toolkit::FileClose(heldOld_);
      FailFile(path, "is not an index file; it is never replaced");
    }
  }
}

Destination::~Destination() {
  if (new_.IsOpen()) toolkit::FileClose(new_);
  if (named_ && !committed_) {
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
  RemoveOnSignal("");
  toolkit::FileClose(heldOld_);
}

bool Destination::CreateUnnamed() {
#ifdef O_TMPFILE
  if (!UnnamedTemporaryAllowed()) return false;
  int fd;
  do {
    fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;  // not supported here: a named file instead
  new_ = toolkit::FileOfDescriptor(fd);
  return true;
#else
  return false;
#endif
}

void Destination::CreateNamed() {
  // Whatever an earlier process of the same id left.
  std::error_code ec;
  fs::remove(temporary_, ec);
  RemoveOnSignal(temporary_);
  int fd;
  do {
    fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    RemoveOnSignal("");
    std::error_code statusError;
    if (error == ENOENT && !fs::is_directory(directory_, statusError))
      FailFile(path_, "cannot be created: its directory " + directory_ + " does not exist");
    FailFile(path_, std::string("cannot be created (its directory may be missing or not "
                                "writable): ") +
                        std::strerror(error));
  }
  named_ = true;
  new_ = toolkit::FileOfDescriptor(fd);
}

const toolkit::File& Destination::CreateFile() {
  if (!CreateUnnamed()) CreateNamed();
  // A file that replaces an index takes its permission bits, so that its
  // keys are never readable by more users than the old file's were.
  struct stat old;
  if (heldOld_.IsOpen() && ::fstat(toolkit::DescriptorOf(heldOld_), &old) == 0 &&
      ::fchmod(toolkit::DescriptorOf(new_), old.st_mode & 0777) != 0)
    FailFile(path_,
             std::string("cannot be given the old file's permissions: ") + std::strerror(errno));
  return new_;
}

void Destination::Link(const std::string& to) {
  const std::string self = "/proc/self/fd/" + std::to_string(toolkit::DescriptorOf(new_));
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
  // Without /proc, a process with the privilege links the descriptor itself.
  if (rc != 0 && errno == ENOENT)
    rc = ::linkat(toolkit::DescriptorOf(new_), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
#endif
  if (rc != 0) FailFile(path_, std::string("cannot be put in place: ") + std::strerror(errno));
}

void Destination::Commit() {
  std::error_code ec;
  // A journal left beside the name belongs to the file the name held: rolled
  // back onto the new index it would corrupt it. It goes first (as BTCREATE
  // removes it), while the old index is still held.
  if (!toolkit::FileRemove(toolkit::JournalPath(path_).c_str()))
    FailFile(path_, "the journal beside it cannot be removed; the new index is not put in place");
  if (heldOld_.IsOpen()) {
    // Replacing: the new file takes the old one's name in one rename.
    if (!named_) {
      fs::remove(temporary_, ec);
      RemoveOnSignal(temporary_);
      Link(temporary_);
      named_ = true;
    }
    ec.clear();
    fs::rename(temporary_, path_, ec);
  } else if (!named_) {
    // linkat fails when the name was taken meanwhile.
    Link(path_);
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
  RemoveOnSignal("");
  if (!toolkit::FileClose(new_)) FailFile(path_, "closing the new index failed");
}

int64_t MostEntries(int keyLength, int fillPercent) {
  const int order = toolkit::OrderFor(static_cast<int16_t>(keyLength));
  if (order < 1) return 0;
  const int target = FillTarget(order, fillPercent);
  // The block numbers bound the nodes, keyCount's 32 bits the entries.
  auto fits = [&](int64_t n) {
    return Total(PlanLevels(n, order, target)) + 1 <= MaxBlockNumber();
  };
  int64_t low = 0;
  int64_t high = std::numeric_limits<int32_t>::max();
  if (fits(high)) return high;
  while (high - low > 1) {
    const int64_t mid = low + (high - low) / 2;
    (fits(mid) ? low : high) = mid;
  }
  return low;
}

TreeBuilder::TreeBuilder(Destination& dest, int keyLength, bool unique, int fillPercent,
                         int64_t count, Progress* progress)
    : dest_(dest), count_(count), progress_(progress) {
  const int order = toolkit::OrderFor(static_cast<int16_t>(keyLength));
  if (count > std::numeric_limits<int32_t>::max())
    Fail(kExitUsage, "too many entries for one index (" + std::to_string(count) + ")");
  if (order < 1) Fail(kExitUsage, "key length " + std::to_string(keyLength) + " gives no order");
  // Plan the levels first: nothing is written for entries that cannot fit.
  const std::vector<int64_t> plan = PlanLevels(count, order, FillTarget(order, fillPercent));
  totalNodes_ = Total(plan);
  if (totalNodes_ + 1 > MaxBlockNumber())
    Fail(kExitUsage, std::to_string(count) + " entries need " + std::to_string(totalNodes_) +
                         " node blocks, more than one index file can address");
  // The header the library gives a new index, completed when the tree is
  // written and written last.
  header_ = toolkit::NewHeaderBlock(static_cast<int16_t>(keyLength), unique ? 1 : 0);
  g_ = toolkit::GeometryOf(toolkit::ReadHeader(header_));
  // Messages name the destination: the temporary file is the tool's own
  // business.
  const toolkit::File& file = dest.CreateFile();
  // Each level's nodes take the blocks after those of the levels below it,
  // so the leaves come first and the root last.
  int32_t first = toolkit::kFirstNodeBlock;
  int64_t items = count;
  for (const int64_t nodes : plan) {
    Level level;
    level.nodes = nodes;
    const int64_t shared = items - (nodes - 1);
    level.base = shared / nodes;
    level.extra = shared % nodes;
    level.first = first;
    level.writer = std::make_unique<BlockWriter>(file, dest.path(), first);
    levels_.push_back(std::move(level));
    first += static_cast<int32_t>(nodes);
    items = nodes - 1;
  }
  if (progress_ != nullptr && count > 0) progress_->Begin("building", static_cast<uint64_t>(count));
}

TreeBuilder::~TreeBuilder() = default;

// The items of a level come in order, each node's children between them:
// child 0, items and children up to the node's size, then one item that
// goes up as the separator before the next node. Leaves have no children.
void TreeBuilder::PutItem(size_t l, std::span<const uint8_t> keyRecord) {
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
  toolkit::SetKeyRecord(level.node, g_, level.k, keyRecord);
  if (l == 0 && level.k == level.Size()) Complete(l);
}

void TreeBuilder::PutChild(size_t l, int32_t child) {
  Level& level = levels_[l];
  toolkit::SetChild(level.node, g_, level.k, child);
  if (level.k == level.Size()) Complete(l);
}

void TreeBuilder::Complete(size_t l) {
  Level& level = levels_[l];
  toolkit::SetCount(level.node, level.k);
  const int32_t block = level.writer->Put(level.node);
  level.separatorNext = true;
  if (l + 1 < levels_.size()) PutChild(l + 1, block);
}

void TreeBuilder::Add(std::span<const uint8_t> keyRecord) {
  if (added_ == count_) Fail(kExitUsage, dest_.path() + ": more entries than planned");
  PutItem(0, keyRecord);
  ++added_;
  if (progress_ != nullptr) progress_->Update(static_cast<uint64_t>(added_));
}

BuildSummary TreeBuilder::Finish() {
  if (added_ != count_) Fail(kExitUsage, dest_.path() + ": fewer entries than planned");
  // An empty index is its header alone; the library writes its root, an
  // empty leaf, when it is first used, and counts it already.
  BuildSummary summary{1, 1, toolkit::kFirstNodeBlock};
  if (count_ > 0) {
    if (progress_ != nullptr) progress_->End();
    for (Level& level : levels_) level.writer->Flush();
    summary.height = static_cast<int>(levels_.size());
    summary.nodes = totalNodes_;
    summary.rootNode = levels_.back().first;
    toolkit::HeaderFields h = toolkit::ReadHeader(header_);
    h.rootNode = summary.rootNode;
    h.nextNewNode = summary.rootNode + 1;
    h.freeListHead = 0;
    h.nodesInUse = static_cast<uint16_t>(totalNodes_ % 65536);
    h.keyCount = static_cast<int32_t>(count_);
    toolkit::WriteHeader(header_, h);
  }
  if (!toolkit::WriteBlocks(dest_.CreatedFile(), 1, &header_, 1))
    FailFile(dest_.path(), "writing the header of the new index failed");
  return summary;
}

BuildSummary BuildIndex(Destination& dest, const EntryTable& entries, bool unique, int fillPercent,
                        Progress* progress) {
  TreeBuilder builder(dest, entries.keyLength(), unique, fillPercent,
                      static_cast<int64_t>(entries.size()), progress);
  for (size_t i = 0; i < entries.size(); ++i) builder.Add(entries.KeyRecord(i));
  return builder.Finish();
}

}  // namespace karvo::tool
