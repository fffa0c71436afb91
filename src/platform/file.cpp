// What every file system shares of the file functions: the writer's locks
// taken one by one, for a system that cannot lock several bytes at once.
#include "platform/file.h"

#include <array>

namespace karvo::platform {

namespace {
constexpr std::array kWriterLocks = {ShareLock::kPending, ShareLock::kReserved, ShareLock::kShared};
}  // namespace

FileStatus FileSystem::TakeWriterLocks(const File& file) {
  for (size_t i = 0; i < kWriterLocks.size(); ++i) {
    const FileStatus st = SetShareLock(file, kWriterLocks[i], LockMode::kExclusive);
    if (st == FileStatus::kOk) continue;
    while (i > 0) (void)SetShareLock(file, kWriterLocks[--i], LockMode::kNone);
    return st;
  }
  return FileStatus::kOk;
}

void FileSystem::LetGoOfWriterLocks(const File& file) {
  for (const ShareLock lock : kWriterLocks) (void)SetShareLock(file, lock, LockMode::kNone);
}

}  // namespace karvo::platform
