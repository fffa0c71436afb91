// POSIX file functions: open(2), pread(2)/pwrite(2) at explicit offsets, and
// an flock(2) lock held for as long as the file is open.
#include <cerrno>
#include <climits>
#include <cstdlib>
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

// Opens without waiting on a pipe or a device at the name (O_NONBLOCK), then
// keeps the descriptor only when it is a regular file; a regular file's
// reads and writes are the same with or without the flag, which is cleared.
// A symbolic link refused by O_NOFOLLOW reads as something not regular.
FileStatus OpenRegular(const char* path, int flags, int& out, mode_t mode = 0) {
  const int fd = OpenRetrying(path, flags | O_NONBLOCK, mode);
  if (fd < 0) {
    const int error = errno;
    return error == ELOOP && (flags & O_NOFOLLOW) != 0 ? FileStatus::kNotRegular
           : error == EEXIST                           ? FileStatus::kExists
           : error == ENXIO                            ? FileStatus::kNotRegular
                                                       : StatusFromErrno(error);
  }
  // A directory is refused as the system refuses to write one (kFailed).
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? FileStatus::kFailed : FileStatus::kNotRegular;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  out = fd;
  return FileStatus::kOk;
}

}  // namespace

FileStatus FileCreate(const char* path, File& out) {
  // No O_TRUNC: the file is emptied only once the lock shows that no other
  // process holds it.
  int fd = -1;
  if (const FileStatus opened = OpenRegular(path, O_RDWR | O_CREAT, fd, 0666);
      opened != FileStatus::kOk)
    return opened == FileStatus::kExists ? FileStatus::kFailed : opened;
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
  int fd = -1;
  if (const FileStatus opened = OpenRegular(path, O_RDWR, fd); opened != FileStatus::kOk)
    return opened;
  const FileStatus locked = LockOrClose(fd);
  if (locked != FileStatus::kOk) return locked;
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileOpenShared(const char* path, File& out) {
  int fd = -1;
  if (const FileStatus opened = OpenRegular(path, O_RDONLY, fd); opened != FileStatus::kOk)
    return opened;
  const FileStatus locked = LockOrClose(fd, LOCK_SH);
  if (locked != FileStatus::kOk) return locked;
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileOpenForReading(const char* path, File& out) {
  int fd = -1;
  if (const FileStatus opened = OpenRegular(path, O_RDONLY, fd); opened != FileStatus::kOk)
    return opened;
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileOpenBeside(const char* path, File& out) {
  int fd = -1;
  if (const FileStatus opened = OpenRegular(path, O_RDONLY | O_NOFOLLOW, fd);
      opened != FileStatus::kOk) {
    // A directory holds no file's bytes: nothing the library wrote is there.
    struct stat st;
    if (opened == FileStatus::kFailed && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
      return FileStatus::kNotFound;
    return opened;
  }
  out.fd = fd;
  return FileStatus::kOk;
}

FileStatus FileCreateBeside(const char* path, const File& index, File& out) {
  struct stat st;
  if (::fstat(index.fd, &st) != 0) return FileStatus::kFailed;
  int fd = -1;
  // Created for its owner alone, then given the index's bits: the umask can
  // neither widen nor narrow them, and nothing is readable in between.
  if (const FileStatus opened =
          OpenRegular(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, fd, S_IRUSR | S_IWUSR);
      opened != FileStatus::kOk)
    return opened;
  mode_t mode = st.st_mode & 0777;
  // The group bits are the index's group's: when the file cannot be given
  // that group, they would grant another group, and go.
  struct stat mine;
  if (::fstat(fd, &mine) != 0) mine.st_gid = st.st_gid + 1;
  if (mine.st_gid != st.st_gid && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0)
    mode &= ~static_cast<mode_t>(0070);
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    (void)::unlink(path);
    return FileStatus::kFailed;
  }
  out.fd = fd;
  return FileStatus::kOk;
}

bool FileOwnerOf(const File& file, FileOwner& owner) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  owner.user = static_cast<uint32_t>(st.st_uid);
  owner.mode = static_cast<uint32_t>(st.st_mode & 0777);
  return true;
}

uint32_t CurrentUser() { return static_cast<uint32_t>(::geteuid()); }

bool SyncDirectoryOf(const char* path) {
  std::string directory(path);
  const size_t slash = directory.find_last_of('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  const int fd = OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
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
  if (char* real = ::realpath(path, nullptr); real != nullptr) {
    out = real;
    std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own memory
    return true;
  }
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
