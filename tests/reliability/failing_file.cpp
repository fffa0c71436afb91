#include "reliability/failing_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/file.h"
#include "reliability/real_files.h"

namespace karvo::reliability {
namespace {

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
  if (p.nth == 0 || p.transfer != t || count < p.nth) return false;
  if (count == p.nth) {
    layer.hit = true;
    return true;
  }
  if (!p.forGood) return false;
  return p.failure != Failure::kDiskFull || lengthens;
}

void Log(int fd, int64_t offset, const uint8_t* bytes, size_t n) {
  if (!layer.logging) return;
  LoggedWrite w;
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

platform::FileStatus Opened(int status, int fd, const char* path, platform::File& out) {
  out.fd = fd;
  if (status == static_cast<int>(platform::FileStatus::kOk)) layer.paths[fd] = path;
  return static_cast<platform::FileStatus>(status);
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
void Disarm() { Arm(FaultPlan{}); }
int64_t ReadsSinceArm() { return layer.reads; }
int64_t WritesSinceArm() { return layer.writes; }
bool FaultHit() { return layer.hit; }
void PauseFaults(bool paused) { layer.paused = paused; }

void StartWriteLog() {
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
  const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
  if (image.size() < end) image.resize(end);
  std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + w.offset);
}

}  // namespace karvo::reliability

// ---- the platform interface ------------------------------------------------
namespace karvo::platform {

namespace real = reliability::real_files;
using reliability::Failure;
using reliability::layer;
using reliability::Transfer;

FileStatus FileCreate(const char* path, File& out) {
  int fd = -1;
  const int status = real::Create(path, fd);
  // Creating empties the file: to the log, a new length of 0.
  if (status == static_cast<int>(FileStatus::kOk)) {
    layer.paths[fd] = path;
    reliability::LogLength(fd, 0);
  }
  out.fd = fd;
  return static_cast<FileStatus>(status);
}

FileStatus FileOpen(const char* path, File& out) {
  int fd = -1;
  const int status = real::Open(path, fd);
  return reliability::Opened(status, fd, path, out);
}

FileStatus FileOpenShared(const char* path, File& out) {
  int fd = -1;
  const int status = real::OpenShared(path, fd);
  return reliability::Opened(status, fd, path, out);
}

FileStatus FileOpenForReading(const char* path, File& out) {
  int fd = -1;
  const int status = real::OpenForReading(path, fd);
  return reliability::Opened(status, fd, path, out);
}

FileStatus FileOpenBeside(const char* path, File& out) {
  int fd = -1;
  const int status = real::OpenBeside(path, fd);
  return reliability::Opened(status, fd, path, out);
}

FileStatus FileCreateBeside(const char* path, const File& index, File& out) {
  int fd = -1;
  const int status = real::CreateBeside(path, index.fd, fd);
  if (status == static_cast<int>(FileStatus::kOk)) {
    layer.paths[fd] = path;
    reliability::LogLength(fd, 0);
  }
  out.fd = fd;
  return static_cast<FileStatus>(status);
}

bool FileOwnerOf(const File& file, FileOwner& owner) {
  return real::Owner(file.fd, owner.user, owner.mode);
}

uint32_t CurrentUser() { return real::CurrentUser(); }

bool SyncDirectoryOf(const char* path) { return real::SyncDirectoryOf(path); }

bool FileReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) {
  if (!reliability::Fails(Transfer::kRead, false)) return real::ReadAt(file.fd, offset, buffer, n);
  // What a failed read leaves in the buffer is not to be trusted.
  std::memset(buffer, 0xEE, n);
  if (layer.plan.failure == Failure::kShortTransfer)
    (void)real::ReadAt(file.fd, offset, buffer, n / 2);
  errno = EIO;
  return false;
}

bool FileWriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) {
  int64_t length = 0;
  const bool lengthens =
      !real::Length(file.fd, length) || offset + static_cast<int64_t>(n) > length;
  if (!reliability::Fails(Transfer::kWrite, lengthens)) {
    const bool ok = real::WriteAt(file.fd, offset, buffer, n);
    if (ok) reliability::Log(file.fd, offset, buffer, n);
    return ok;
  }
  if (layer.plan.failure == Failure::kShortTransfer &&
      real::WriteAt(file.fd, offset, buffer, n / 2))
    reliability::Log(file.fd, offset, buffer, n / 2);
  errno = layer.plan.failure == Failure::kIoError ? EIO : ENOSPC;
  return false;
}

bool FileLength(const File& file, int64_t& length) { return real::Length(file.fd, length); }

bool FileSetLength(const File& file, int64_t length) {
  int64_t now = 0;
  const bool lengthens = !real::Length(file.fd, now) || length > now;
  if (reliability::Fails(Transfer::kWrite, lengthens)) {
    errno = layer.plan.failure == Failure::kIoError ? EIO : ENOSPC;
    return false;
  }
  const bool ok = real::SetLength(file.fd, length);
  if (ok) reliability::LogLength(file.fd, length);
  return ok;
}

bool FileIdentity(const File& file, FileId& id) {
  return real::Identity(file.fd, id.volume, id.object);
}

bool FileClose(File& file) {
  layer.paths.erase(file.fd);
  return real::Close(file.fd);
}

bool FileSync(const File& file) {
  const bool synced = real::Sync(file.fd);
  if (synced && layer.logging) {
    reliability::LoggedWrite w;
    w.path = layer.paths[file.fd];
    w.syncs = true;
    layer.log.push_back(std::move(w));
  }
  return synced;
}

bool AbsolutePath(const char* path, std::string& out) { return real::AbsolutePath(path, out); }

bool FileRemove(const char* path) {
  const bool removed = real::Remove(path);
  if (removed && layer.logging) {
    reliability::LoggedWrite w;
    w.path = path;
    w.removes = true;
    layer.log.push_back(std::move(w));
  }
  return removed;
}

void FileAbandon(File& file) {
  layer.paths.erase(file.fd);
  real::Abandon(file.fd);
}

void HoldFilesForFork() { real::HoldForFork(); }
void LetGoOfFilesAfterFork(bool inChild) { real::LetGoAfterFork(inChild); }

}  // namespace karvo::platform
