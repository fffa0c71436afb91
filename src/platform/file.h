// The file functions the library needs: create, open, measure, positioned
// read and write, close. Every failed or short read, write or seek is
// reported to the caller. While a file is open through FileCreate or FileOpen
// it is held with an exclusive lock, so that no other process, and no other
// open of this process, can open or empty it as an index at the same time.
// The lock is the process's (a POSIX record lock; LockFileEx on Windows): a
// forked child's copies of the descriptors never hold it.
// Not thread-safe by itself: the library serialises all calls on one File;
// opens and closes of different Files may run in any threads. Each function
// reaches a FileSystem: the real files, or the one the File was opened
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace karvo::platform {

enum class FileStatus : uint8_t {
  kOk,
  kNotFound,      // no such file (open) or no such directory (create)
  kLocked,        // another process holds the file open as an index
  kFailed,        // any other failure of the system call
  kTooManyFiles,  // the process, or the system, has no descriptor left to open it
  // Something other than a regular file or a directory stands at the name
  // (a pipe, a socket, a device; for a file beside the index also a symbolic
  // link): it is refused without waiting on it. A directory is kFailed.
  kNotRegular,
  kExists,  // (FileCreateBeside) something already has the name
};

// Owner and permission bits of an open file.
struct FileOwner {
  uint32_t user = 0;
  uint32_t mode = 0;  // the permission bits (0777) only
};

// Identity of an open file, to tell whether two opens reached the same file.
struct FileId {
  uint64_t volume = 0;
  uint64_t object = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

class FileSystem;

// ---- sharing ----------------------------------------------------------------
// A file opened for sharing holds no lock of the kind FileOpen takes. Its
// holders, in any processes, coordinate through byte-range locks on a few
// bytes at kShareLockBase and after, far past the largest file an index can
// be, so that no block ever lies under one (on Windows a locked range cannot
// be read or written through other handles). The ranges:
//   kOpen      held shared for as long as the file is open for sharing, so
//              that FileOpen, FileOpenShared and FileCreate refuse it (and
//              an open for sharing is refused while they hold it);
//   kPending   a writer's turn: held exclusive by a writer that waits for
//              the readers to finish, so that no new reader starts; a reader
//              asks whether it is free (ShareLockFree) before it takes
//              kShared, and holds it at most for that moment;
//   kReserved  the one writer: held exclusive by a handle that is changing
//              the index (a call, or a transaction), whose readers go on;
//   kShared    held shared by every reader, exclusive by the writer while
//              it writes the file.
enum class ShareLock : uint8_t { kOpen, kPending, kReserved, kShared };
enum class LockMode : uint8_t { kNone, kShared, kExclusive };
// 4 TiB: twice the largest index file (2^31 - 2 blocks of 1024 bytes).
inline constexpr int64_t kShareLockBase = int64_t{1} << 42;
inline constexpr int64_t ShareLockOffset(ShareLock lock) {
  return kShareLockBase + static_cast<int64_t>(lock);
}

// A mapped view of a file's first bytes (MapHeader). `slot` is the file
// system's own record of the view; empty when `bytes` is null.
struct HeaderView {
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  int slot = -1;
  bool IsMapped() const { return bytes != nullptr; }
};

struct File {
#if defined(_WIN32)
  void* handle = nullptr;
  bool IsOpen() const { return handle != nullptr; }
#else
  int fd = -1;  // a descriptor, or another file system's number for the file
  bool IsOpen() const { return fd >= 0; }
#endif
  // The file system the file was opened through; null: the real files.
  FileSystem* files = nullptr;
};

// The POSIX descriptor of an open file, for tests that make its reads or
// writes fail underneath the library; -1 when closed, and on Windows.
inline int DescriptorOf(const File& file) {
#if defined(_WIN32)
  (void)file;
  return -1;
#else
  return file.fd;
#endif
}

// A set of files: the real ones of the system (RealFiles), or files a test
// or a fuzz target keeps its own way. An index is opened through one, chosen
// when it opens, and every file beside it (its journal) goes through the
// same one; a File remembers the file system it came from, so the per-file
// functions below reach it without being told. Each operation does what
// the free function below of its name does (Open: FileOpen, ReadAt:
// FileReadAt, AbsolutePath: AbsolutePath), over this file system's files;
// every open also records the file system in `out.files`.
// Implementations are never destroyed through this interface.
class FileSystem {
 public:
  virtual FileStatus Create(const char* path, File& out) = 0;
  virtual FileStatus Open(const char* path, File& out) = 0;
  virtual FileStatus OpenShared(const char* path, File& out) = 0;
  virtual FileStatus OpenForReading(const char* path, File& out) = 0;
  virtual FileStatus OpenBeside(const char* path, File& out) = 0;
  virtual FileStatus CreateBeside(const char* path, const File& index, File& out) = 0;
  virtual bool Remove(const char* path) = 0;
  virtual bool SyncDirectoryOf(const char* path) = 0;
  virtual bool AbsolutePath(const char* path, std::string& out) = 0;
  virtual uint32_t CurrentUser() = 0;

  virtual bool ReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) = 0;
  virtual bool WriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) = 0;
  virtual bool Length(const File& file, int64_t& length) = 0;
  virtual bool SetLength(const File& file, int64_t length) = 0;
  virtual bool Identity(const File& file, FileId& id) = 0;
  virtual bool Sync(const File& file) = 0;
  virtual bool OwnerOf(const File& file, FileOwner& owner) = 0;
  virtual bool Close(File& file) = 0;
  virtual void Abandon(File& file) = 0;

  // Sharing (see the section below). A file system that keeps its files in
  // one process (a test's, a fuzz target's) may leave these as they are: a
  // file opened for sharing is then opened as FileOpen or FileOpenShared
  // open it, and every lock is granted at once.
  virtual FileStatus OpenForSharing(const char* path, bool writable, File& out) {
    return writable ? Open(path, out) : OpenShared(path, out);
  }
  virtual FileStatus SetShareLock(const File& file, ShareLock lock, LockMode mode) {
    (void)file, (void)lock, (void)mode;
    return FileStatus::kOk;
  }
  // A writer's commit in one step: holding kReserved exclusive, takes
  // kPending and kShared exclusive too, or (kLocked, kFailed) neither of
  // them. This default takes them one by one and lets go of kPending when
  // kShared is in the way; a system that can lock the three adjacent bytes
  // at once (the writer's own kReserved among them) does so in one call.
  virtual FileStatus TakeWriterLocks(const File& file);
  // Lets go of kPending, kReserved and kShared, whatever of them is held.
  virtual void LetGoOfWriterLocks(const File& file);
  // Whether a shared lock on `lock` would be granted now (kOk) or another
  // holder has it exclusive (kLocked), taking nothing. This default takes
  // it shared and lets go at once; a system that can ask asks.
  virtual FileStatus ShareLockFree(const File& file, ShareLock lock);
  // A view of the file's first `n` bytes that the system keeps in step with
  // every write of any process, read without a system call (HeaderView).
  // False when this file system has none (the caller reads with ReadAt).
  virtual bool MapHeader(const File& file, size_t n, HeaderView& out) {
    (void)file, (void)n, (void)out;
    return false;
  }
  virtual void UnmapHeader(HeaderView& view) { view = HeaderView{}; }

 protected:
  FileSystem() = default;
  FileSystem(const FileSystem&) = default;
  FileSystem& operator=(const FileSystem&) = default;
  ~FileSystem() = default;
};

// The system's own files (POSIX or Win32): what every host of the library
// gets. The per-process table of open files and the record lock that keep
// two opens of one index apart are theirs.
FileSystem& RealFiles();

// `files`, or the real files when it is null.
inline FileSystem& FilesOrReal(FileSystem* files) {
  return files != nullptr ? *files : RealFiles();
}

// The file system `file` was opened through.
inline FileSystem& FilesOf(const File& file) { return FilesOrReal(file.files); }

// The functions below that take a path open or name a file of the real
// files; those that take an open File act through the file system it was
// opened through.

// Every open below opens only a regular file, and never waits on what stands
// at the name: a pipe or a device is refused (kNotRegular) at once.

// Creates the file, or empties an existing one, and opens it for reading and
// writing. The lock is taken before anything is truncated, so a file that
// another process holds is left as it is (kLocked).
inline FileStatus FileCreate(const char* path, File& out) { return RealFiles().Create(path, out); }

// Opens an existing file for reading and writing, exclusively locked.
inline FileStatus FileOpen(const char* path, File& out) { return RealFiles().Open(path, out); }

// Opens an existing file for reading only, with a shared lock: any number of
// such opens at once, none while the file is open through FileOpen or
// FileCreate (kLocked), and those fail while it is open so.
inline FileStatus FileOpenShared(const char* path, File& out) {
  return RealFiles().OpenShared(path, out);
}

// Opens an existing file for reading only, without taking any lock: for
// inspection tools that look at an index another handle may hold.
inline FileStatus FileOpenForReading(const char* path, File& out) {
  return RealFiles().OpenForReading(path, out);
}

// Opens, for reading only and without a lock, a file that lies beside an
// index and that anyone who can write the directory may have put there: a
// symbolic link at the name is not followed, and anything but a regular
// file is refused (kNotRegular).
inline FileStatus FileOpenBeside(const char* path, File& out) {
  return RealFiles().OpenBeside(path, out);
}

// Creates a new file beside the index `index` for reading and writing: only
// when nothing has the name yet (kExists otherwise, a symbolic link
// included), with the index file's permission bits whatever the umask.
// Made through the index's own file system.
inline FileStatus FileCreateBeside(const char* path, const File& index, File& out) {
  return FilesOf(index).CreateBeside(path, index, out);
}

// Creates a new file for reading and writing, without a lock, only when
// nothing has the name yet (kExists otherwise, a symbolic link included),
// with the permission bits any new file of the process gets (0666 less the
// umask on POSIX). Real files only.
FileStatus FileCreateNew(const char* path, File& out);

// Puts the closed file named `from` in place at `to`, in one step. With
// `replaced` null, only while nothing has the name `to` (kExists when
// something took it meanwhile). Otherwise *replaced is the open file that
// `to` names, which the new file replaces, and *replaced is closed: after
// the rename where the system can rename over an open file, so that no
// other opener gets the old file in between, before it elsewhere (Windows;
// kLocked when another opener took the old file in between). Real files
// only.
FileStatus FilePutInPlace(const char* from, const char* to, File* replaced);

// The owner and permission bits of an open file; false when unknown (then
// nothing may be trusted on the strength of them).
inline bool FileOwnerOf(const File& file, FileOwner& owner) {
  return FilesOf(file).OwnerOf(file, owner);
}
// The user this process acts as, to compare with FileOwner::user. Where the
// platform has no owners of files (Windows) every file reads as this user's.
inline uint32_t CurrentUser() { return RealFiles().CurrentUser(); }

// Flushes the directory that holds `path`, so that a file created or removed
// there stays created or removed after a power loss. True where the platform
// commits names with the file's own flush.
inline bool SyncDirectoryOf(const char* path) { return RealFiles().SyncDirectoryOf(path); }

// True only when all n bytes were transferred.
inline bool FileReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) {
  return FilesOf(file).ReadAt(file, offset, buffer, n);
}
inline bool FileWriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) {
  return FilesOf(file).WriteAt(file, offset, buffer, n);
}

inline bool FileLength(const File& file, int64_t& length) {
  return FilesOf(file).Length(file, length);
}
// Cuts the file to `length` bytes, or extends it with zero bytes.
inline bool FileSetLength(const File& file, int64_t length) {
  return FilesOf(file).SetLength(file, length);
}
inline bool FileIdentity(const File& file, FileId& id) { return FilesOf(file).Identity(file, id); }
// Flushes the file's data to the device (fdatasync, FlushFileBuffers).
inline bool FileSync(const File& file) { return FilesOf(file).Sync(file); }
// Removes the file; true when it is gone (or was not there).
inline bool FileRemove(const char* path) { return RealFiles().Remove(path); }
// `path` made independent of the working directory and of the links on the
// way to it (the real file's own absolute name where the system can tell it,
// else prefixed with the working directory), so that a name taken now still
// names the same file after the process changes directory, and every path
// to one file gives the same name. False when the working directory is
// unknown.
inline bool AbsolutePath(const char* path, std::string& out) {
  return RealFiles().AbsolutePath(path, out);
}

// Opens an existing file for sharing: reading and writing when `writable`,
// else reading only, holding kOpen shared and no other lock. kLocked when a
// FileOpen, FileOpenShared or FileCreate of the file (of any process) holds
// it; a FileOpen or FileCreate later is refused while it is open so.
inline FileStatus FileOpenForSharing(const char* path, bool writable, File& out) {
  return RealFiles().OpenForSharing(path, writable, out);
}

// Sets this File's lock on the range `lock` to `mode` (kNone lets go of it),
// without waiting: kLocked when another holder's lock is in the way, and
// then the File holds the range as it did before. Each File holds its own
// locks, whether the other holder is another process or another File of
// this process; a forked child's copy of the File holds none of them.
inline FileStatus SetShareLock(const File& file, ShareLock lock, LockMode mode) {
  return FilesOf(file).SetShareLock(file, lock, mode);
}

inline FileStatus TakeWriterLocks(const File& file) { return FilesOf(file).TakeWriterLocks(file); }
inline void LetGoOfWriterLocks(const File& file) { FilesOf(file).LetGoOfWriterLocks(file); }
inline FileStatus ShareLockFree(const File& file, ShareLock lock) {
  return FilesOf(file).ShareLockFree(file, lock);
}

// Maps the first `n` bytes of `file` (n at most one block) for reading;
// false when the system cannot (then `out` is empty and ReadAt serves): n is
// 0 or more than a page, the file is shorter than n, the system refuses the
// mapping, or the guard below cannot be installed or has no room for
// another view. The view stays valid while the file is open; UnmapHeader
// before closing. A view's reads and its unmap are serialised by its owner,
// as every call on one File is.
//
// On POSIX a view is the file's first page mapped shared. Should another
// process empty the file while it is mapped, a load from the page would
// raise SIGBUS; the library installs, with the first view a process maps, a
// SIGBUS handler that replaces such a page with zeros, so that the view
// reads as gone, and hands every other SIGBUS on to the action that was in
// place before it (a handler, the default, or ignoring, each as it would
// have run). Not covered: a host that installs its own SIGBUS handler after
// the first view was mapped and does not hand on the faults it does not
// know; the fault of an emptied view then reaches that handler. A file cut
// short but not below the page raises no fault: past its new end the view
// reads zeros, as the system has a mapping read them.
inline bool MapHeader(const File& file, size_t n, HeaderView& out) {
  return FilesOf(file).MapHeader(file, n, out);
}
inline void UnmapHeader(const File& file, HeaderView& view) { FilesOf(file).UnmapHeader(view); }

// Copies `n` bytes at `offset` of a mapped view into `out`, without a system
// call. False when the view is empty or the file no longer reaches that far
// (another process emptied it: the system's fault is caught and the view
// reads as gone from then on), and then `out` holds nothing to trust.
bool ReadHeaderView(const HeaderView& view, size_t offset, uint8_t* out, size_t n);

// Releases the lock and closes; false when the system reported a failure
// (the handle is released either way).
inline bool FileClose(File& file) { return FilesOf(file).Close(file); }

// For the fork handlers: the real files' table of open files is held from
// just before a fork until just after it; the child, which holds none of its
// parent's locks, starts with the table empty. A File opened for sharing
// holds its locks through its open of the file, which a forked child's copy
// shares: in the child, LetGoOfFilesAfterFork(true) replaces each such
// descriptor at once with one of /dev/null under the same number (closing
// it when that cannot be made), so that the parent's close lets go of its
// locks whatever the child does, and the owner's later FileAbandon or
// FileClose in the child closes only that stand-in. No-ops on Windows.
void HoldFilesForFork();
void LetGoOfFilesAfterFork(bool inChild);

// Lets go of a handle that this process holds only as a copy of its parent's
// (a forked child's view of the parent's open index): the handle is closed,
// but the file and the lock, which belong to the parent, stay as they are.
inline void FileAbandon(File& file) { FilesOf(file).Abandon(file); }

}  // namespace karvo::platform
