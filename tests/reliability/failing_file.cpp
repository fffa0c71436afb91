/*
 * Wraps the real file system and makes one planned read or write fail, while keeping a log of the
 * changes that got through. The wrapper and the free functions meet in one shared record, layer:
 * Arm sets the plan and zeroes the counts, ReadAt, WriteAt and SetLength ask Fails before they
 * touch the real file, and FaultHit tells afterwards whether the plan struck. An open stores the
 * path under its descriptor, log entries copy it from there, and a close drops it.
 */
#include "reliability/failing_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "api/index_state.h"
#include "platform/file.h"

namespace karvo::reliability {
namespace {

// One record serves every file opened through the wrapper, so the n-th write may fall on any of
// them. Arm leaves paused, logging, log and paths alone, so files already open keep their paths.
struct LayerState {
  FaultPlan plan;
  int64_t reads = 0;
  int64_t writes = 0;
  bool hit = false;
  bool paused = false;
  bool logging = false;
  std::vector<LoggedWrite> log;
  std::map<int, std::string> paths;  // open descriptors, for the log
} layer;

// Decides whether this transfer fails; counts it either way.
bool Fails(Transfer t, bool lengthens) {
  if (layer.paused) return false;
  int64_t& count = t == Transfer::kRead ? layer.reads : layer.writes;
  ++count;
  const FaultPlan& p = layer.plan;
  // With nth = 3, transfers 1 and 2 pass here, the third is the hit, and from the fourth on only
  // forGood makes them fail.
  if (p.nth == 0 || p.transfer != t || count < p.nth) return false;
  if (count == p.nth) {
    layer.hit = true;
    return true;
  }
  if (!p.forGood) return false;
  // The n-th write fails even if it only rewrites; lengthens matters for later ones. On a full
  // disk, in a file of 1024 bytes, 512 bytes at offset 0 then pass, but 512 at offset 1024 fail.
  return p.failure != Failure::kDiskFull || lengthens;
}

void Log(int fd, int64_t offset, const uint8_t* bytes, size_t n) {
  if (!layer.logging) return;
  LoggedWrite w;
  // Copied, because the entry outlives the descriptor, whose number a later open may get again.
  w.path = layer.paths[fd];
  w.offset = offset;
  w.bytes.assign(bytes, bytes + n);
  layer.log.push_back(std::move(w));
}

void LogLength(int fd, int64_t length) {
  if (!layer.logging) return;
  LoggedWrite w;
  w.path = layer.paths[fd];
  w.setsLength = true;
  w.length = length;
  layer.log.push_back(std::move(w));
}

}  // namespace

const char* Describe(Transfer t) { return t == Transfer::kRead ? "read" : "write"; }
const char* Describe(Failure f) {
  switch (f) {
    case Failure::kIoError: return "I/O error";
    case Failure::kDiskFull: return "disk full";
    case Failure::kShortTransfer: return "short transfer";
  }
  return "?";
}

void Arm(const FaultPlan& plan) {
  layer.plan = plan;
  layer.reads = 0;
  layer.writes = 0;
  layer.hit = false;
}
// The default plan has nth = 0. This also clears hit and the counts, so FaultHit must be read
// before disarming.
void Disarm() { Arm(FaultPlan{}); }
int64_t ReadsSinceArm() { return layer.reads; }
int64_t WritesSinceArm() { return layer.writes; }
bool FaultHit() { return layer.hit; }
void PauseFaults(bool paused) { layer.paused = paused; }

void StartWriteLog() {
  // Drops entries that were never taken, and gives the log a known state after TakeWriteLog has
  // moved it out.
  layer.log.clear();
  layer.logging = true;
}

std::vector<LoggedWrite> TakeWriteLog() {
  layer.logging = false;
  return std::move(layer.log);
}

void ApplyWrite(const LoggedWrite& w, std::vector<uint8_t>& image) {
  if (w.syncs) return;
  if (w.removes) {
    image.clear();
    return;
  }
  if (w.setsLength) {
    image.resize(static_cast<size_t>(w.length));
    return;
  }
  // Bytes past the end fill the gap with zeros: 4 bytes at offset 8 of an empty image make it 12
  // long. A write inside the image leaves its length alone.
  const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
  if (image.size() < end) image.resize(end);
  std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + w.offset);
}

// ---- the file system --------------------------------------------------------
namespace {

using platform::File;
using platform::FileId;
using platform::FileOwner;
using platform::FileStatus;

class Failing final : public platform::FileSystem {
 public:
  FileStatus Create(const char* path, File& out) override {
    const FileStatus status = real().Create(path, out);
    // Set after the real call has filled out, so that later calls on this handle come back through
    // the wrapper.
    out.files = this;
    // Creating empties the file: to the log, a new length of 0.
    if (status == FileStatus::kOk) {
      layer.paths[out.fd] = path;
      LogLength(out.fd, 0);
    }
    return status;
  }
  FileStatus Open(const char* path, File& out) override {
    return Opened(real().Open(path, out), path, out);
  }
  FileStatus OpenShared(const char* path, File& out) override {
    return Opened(real().OpenShared(path, out), path, out);
  }
  FileStatus OpenForReading(const char* path, File& out) override {
    return Opened(real().OpenForReading(path, out), path, out);
  }
  FileStatus OpenBeside(const char* path, File& out) override {
    return Opened(real().OpenBeside(path, out), path, out);
  }
  FileStatus CreateBeside(const char* path, const File& index, File& out) override {
    const FileStatus status = real().CreateBeside(path, index, out);
    out.files = this;
    if (status == FileStatus::kOk) {
      layer.paths[out.fd] = path;
      LogLength(out.fd, 0);
    }
    return status;
  }
  bool Remove(const char* path) override {
    const bool removed = real().Remove(path);
    if (removed && layer.logging) {
      LoggedWrite w;
      w.path = path;
      w.removes = true;
      layer.log.push_back(std::move(w));
    }
    return removed;
  }
  bool SyncDirectoryOf(const char* path) override { return real().SyncDirectoryOf(path); }
  bool AbsolutePath(const char* path, std::string& out) override {
    return real().AbsolutePath(path, out);
  }
  uint32_t CurrentUser() override { return real().CurrentUser(); }

  bool ReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) override {
    if (!Fails(Transfer::kRead, false)) return real().ReadAt(file, offset, buffer, n);
    // What a failed read leaves in the buffer is not to be trusted.
    std::memset(buffer, 0xEE, n);
    // The first half replaces the junk: of 1024 bytes, 512 come from the file and 512 stay 0xEE.
    // An odd n rounds down.
    if (layer.plan.failure == Failure::kShortTransfer)
      (void)real().ReadAt(file, offset, buffer, n / 2);
    errno = EIO;
    return false;
  }
  bool WriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) override {
    int64_t length = 0;
    // Must be worked out before the write, which would itself change the length. A length that
    // cannot be read counts as lengthening.
    const bool lengthens =
        !real().Length(file, length) || offset + static_cast<int64_t>(n) > length;
    if (!Fails(Transfer::kWrite, lengthens)) {
      const bool ok = real().WriteAt(file, offset, buffer, n);
      if (ok) Log(file.fd, offset, buffer, n);
      return ok;
    }
    // The half that got through is logged although the call gives false, so an image rebuilt from
    // the log has the same torn block. If the half write fails too, nothing is logged.
    if (layer.plan.failure == Failure::kShortTransfer &&
        real().WriteAt(file, offset, buffer, n / 2))
      Log(file.fd, offset, buffer, n / 2);
    errno = layer.plan.failure == Failure::kIoError ? EIO : ENOSPC;
    return false;
  }
  bool Length(const File& file, int64_t& length) override { return real().Length(file, length); }
  bool SetLength(const File& file, int64_t length) override {
    int64_t now = 0;
    const bool lengthens = !real().Length(file, now) || length > now;
    // Shares the write count with WriteAt. A length has no half, so a short transfer here changes
    // nothing and just fails.
    if (Fails(Transfer::kWrite, lengthens)) {
      errno = layer.plan.failure == Failure::kIoError ? EIO : ENOSPC;
      return false;
    }
    const bool ok = real().SetLength(file, length);
    if (ok) LogLength(file.fd, length);
    return ok;
  }
  bool Identity(const File& file, FileId& id) override { return real().Identity(file, id); }
  bool Sync(const File& file) override {
    const bool synced = real().Sync(file);
    // Flushes are not counted and no plan makes them fail; they go into the log as markers between
    // writes.
    if (synced && layer.logging) {
      LoggedWrite w;
      w.path = layer.paths[file.fd];
      w.syncs = true;
      layer.log.push_back(std::move(w));
    }
    return synced;
  }
  bool OwnerOf(const File& file, FileOwner& owner) override { return real().OwnerOf(file, owner); }
  bool Close(File& file) override {
    // Erased first, while file.fd still names the descriptor.
    layer.paths.erase(file.fd);
    return real().Close(file);
  }
  void Abandon(File& file) override {
    layer.paths.erase(file.fd);
    real().Abandon(file);
  }

 private:
  static platform::FileSystem& real() { return platform::RealFiles(); }

  // The real open has already run as the argument for status, so out is filled by now. Unlike
  // Create, nothing is logged, since an open changes no bytes.
  FileStatus Opened(FileStatus status, const char* path, File& out) {
    out.files = this;
    if (status == FileStatus::kOk) layer.paths[out.fd] = path;
    return status;
  }
};

}  // namespace

platform::FileSystem& FailingFiles() {
  // Initialised at compile time, so it is ready whatever the order of other static objects, and
  // its address stays the same for comparisons.
  static constinit Failing files;
  return files;
}

FailingFilesInUse::FailingFilesInUse() { api::UseFiles(&FailingFiles()); }
// Goes back to the real files, not to what was set before, so two of these must not overlap.
FailingFilesInUse::~FailingFilesInUse() { api::UseFiles(nullptr); }

}  // namespace karvo::reliability
