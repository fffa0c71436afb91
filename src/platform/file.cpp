// What every file system shares of the file functions: a writer's locks
// taken one by one, for a system that cannot lock adjacent bytes at once.
#include "platform/file.h"

namespace karvo::platform {

FileStatus FileSystem::TakeWriterLocks(const File& file) {
  const FileStatus st = SetShareLock(file, ShareLock::kPending, LockMode::kExclusive);
  if (st != FileStatus::kOk) return st;
  const FileStatus shared = SetShareLock(file, ShareLock::kShared, LockMode::kExclusive);
  if (shared != FileStatus::kOk) (void)SetShareLock(file, ShareLock::kPending, LockMode::kNone);
  return shared;
}

FileStatus FileSystem::ShareLockFree(const File& file, ShareLock lock) {
  const FileStatus st = SetShareLock(file, lock, LockMode::kShared);
  if (st == FileStatus::kOk) (void)SetShareLock(file, lock, LockMode::kNone);
  return st;
}

void FileSystem::LetGoOfWriterLocks(const File& file) {
  for (const ShareLock lock : {ShareLock::kShared, ShareLock::kPending, ShareLock::kReserved})
    (void)SetShareLock(file, lock, LockMode::kNone);
}

}  // namespace karvo::platform
