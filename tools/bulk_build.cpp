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

// The largest block number a new index may use: the format's, or, as a
// test hook that lets a small input fill an index, a lower one from
// KARVO_MAX_BLOCKS.
int64_t MaxBlockNumber() {
  const char* text = std::getenv("KARVO_MAX_BLOCKS");
  const long long lower = text != nullptr ? std::atoll(text) : 0;
  return lower > 0 ? std::min<int64_t>(lower, toolkit::kMaxBlockNumber) : toolkit::kMaxBlockNumber;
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
  return toolkit::MostBulkEntries(keyLength, fillPercent, MaxBlockNumber());
}

namespace {

// The key length of a build of `count` entries, once both are checked.
int Checked(int keyLength, int64_t count) {
  if (count > std::numeric_limits<int32_t>::max())
    Fail(kExitUsage, "too many entries for one index (" + std::to_string(count) + ")");
  if (toolkit::OrderFor(static_cast<int16_t>(keyLength)) < 1)
    Fail(kExitUsage, "key length " + std::to_string(keyLength) + " gives no order");
  return keyLength;
}

}  // namespace

TreeBuilder::TreeBuilder(Destination& dest, int keyLength, bool unique, int fillPercent,
                         int64_t count, Progress* progress)
    : dest_(dest),
      build_(Checked(keyLength, count), unique, fillPercent, count, MaxBlockNumber()),
      count_(count),
      progress_(progress) {
  // Planned first: nothing is created for entries that cannot fit.
  if (build_.status() == toolkit::BulkStatus::kTooMany)
    Fail(kExitUsage, std::to_string(count) + " entries need " +
                         std::to_string(build_.shape().nodes) +
                         " node blocks, more than one index file can address");
  // Messages name the destination: the temporary file is the tool's own
  // business.
  build_.Begin(dest.CreateFile());
  if (progress_ != nullptr && count > 0) progress_->Begin("building", static_cast<uint64_t>(count));
}

void TreeBuilder::Refused(toolkit::BulkStatus status, const char* wrongCount) const {
  const auto [first, last] = build_.failedWrite();
  switch (status) {
    case toolkit::BulkStatus::kWriteFailed:
      if (first == 1) FailFile(dest_.path(), "writing the header of the new index failed");
      FailFile(dest_.path(), "writing blocks " + std::to_string(first) + " to " +
                                 std::to_string(last) + " of the new index failed");
    case toolkit::BulkStatus::kWrongCount: Fail(kExitUsage, dest_.path() + ": " + wrongCount);
    case toolkit::BulkStatus::kOutOfOrder:
      Fail(kExitUsage, dest_.path() + ": entries out of key order");
    case toolkit::BulkStatus::kRepeatedKey:
      Fail(kExitUsage, dest_.path() + ": a key repeated in an index of unique keys");
    case toolkit::BulkStatus::kTooMany:
    case toolkit::BulkStatus::kOk: break;
  }
  Fail(kExitUsage, dest_.path() + ": the build stopped");
}

void TreeBuilder::Add(std::span<const uint8_t> keyRecord) {
  if (const toolkit::BulkStatus status = build_.Add(keyRecord); status != toolkit::BulkStatus::kOk)
    Refused(status, "more entries than planned");
  ++added_;
  if (progress_ != nullptr) progress_->Update(static_cast<uint64_t>(added_));
}

BuildSummary TreeBuilder::Finish() {
  if (added_ != count_) Refused(toolkit::BulkStatus::kWrongCount, "fewer entries than planned");
  if (progress_ != nullptr && count_ > 0) progress_->End();
  if (const toolkit::BulkStatus status = build_.Finish(); status != toolkit::BulkStatus::kOk)
    Refused(status, "fewer entries than planned");
  return build_.shape();
}

BuildSummary BuildIndex(Destination& dest, const EntryTable& entries, bool unique, int fillPercent,
                        Progress* progress) {
  TreeBuilder builder(dest, entries.keyLength(), unique, fillPercent,
                      static_cast<int64_t>(entries.size()), progress);
  for (size_t i = 0; i < entries.size(); ++i) builder.Add(entries.KeyRecord(i));
  return builder.Finish();
}

}  // namespace karvo::tool
