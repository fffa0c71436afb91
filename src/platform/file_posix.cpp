// POSIX file functions: open(2), pread(2)/pwrite(2) at explicit offsets, and
// an flock(2) lock held for as long as the file is open.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace karvo::platform {
namespace {

// Blocks of an index past 2 GiB, and past 4 GiB, are read and written at
// their offsets unchanged: a 32-bit off_t would cut them.
static_assert(sizeof(off_t) == sizeof(int64_t), "off_t must hold 64-bit file offsets");

FileStatus StatusFromErrno(int error) {
  return (error == ENOENT || error == ENOTDIR) ? FileStatus::kNotFound : FileStatus::kFailed;
}

// Takes the lock (exclusive, or shared) without waiting; closes fd when it
// cannot.
FileStatus LockOrClose(int fd, int mode = LOCK_EX) {
  int rc;
  do {
    rc = ::flock(fd, mode | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileStatus::kOk;
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? FileStatus::kLocked : FileStatus::kFailed;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileStatus FileCreate(const char* path, File& out) {
  // No O_TRUNC: the file is emptied only once the lock shows that no other
  // process holds it.
  const int fd = OpenRetrying(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return StatusFromErrno(errno);
  const FileStatus locked = LockOrClose(fd);
  if (locked != FileStatus::kOk) return locked;
  int rc;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return FileStatus::kFailed;
  }
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileOpen(const char* path, File& out) {
  const int fd = OpenRetrying(path, O_RDWR);
  if (fd < 0) return StatusFromErrno(errno);
  const FileStatus locked = LockOrClose(fd);
  if (locked != FileStatus::kOk) return locked;
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileOpenShared(const char* path, File& out) {
  const int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) return StatusFromErrno(errno);
  const FileStatus locked = LockOrClose(fd, LOCK_SH);
  if (locked != FileStatus::kOk) return locked;
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileOpenForReading(const char* path, File& out) {
  const int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) return StatusFromErrno(errno);
  out.fd = fd;
  return FileStatus::kOk;
}

bool FileReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) {
  if (offset < 0) return false;
  while (n > 0) {
    const ssize_t got = ::pread(file.fd, buffer, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the end of the file
    buffer += got;
    offset += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool FileWriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) {
  if (offset < 0) return false;
  while (n > 0) {
    const ssize_t put = ::pwrite(file.fd, buffer, n, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buffer += put;
    offset += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool FileLength(const File& file, int64_t& length) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  length = st.st_size;
  return true;
}

bool FileSetLength(const File& file, int64_t length) {
  for (;;) {
    if (::ftruncate(file.fd, static_cast<off_t>(length)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileIdentity(const File& file, FileId& id) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.object = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool FileClose(File& file) {
  if (!file.IsOpen()) return true;
  // Closing the last descriptor releases the flock lock too.
  const int rc = ::close(file.fd);
  file.fd = -1;
  return rc == 0 || errno == EINTR;
}

bool FileSync(const File& file) {
  if (!file.IsOpen()) return false;
  int rc;
  do {
    rc = ::fdatasync(file.fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool AbsolutePath(const char* path, std::string& out) {
  if (path[0] == '/') {
    out = path;
    return true;
  }
  char directory[4096];
  if (::getcwd(directory, sizeof directory) == nullptr) return false;
  out = std::string(directory) + "/" + path;
  return true;
}

bool FileRemove(const char* path) {
  // A name too long for the directory, or under a non-directory, names no
  // file that could be there.
  return ::unlink(path) == 0 || errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR;
}

void FileAbandon(File& file) {
  if (!file.IsOpen()) return;
  // The lock belongs to the open file description, which the parent's
  // descriptor keeps open: closing this copy leaves it held. No flock(LOCK_UN)
  // here, which would release the parent's lock.
  ::close(file.fd);
  file.fd = -1;
}

}  // namespace karvo::platform
