// POSIX file functions: open(2), pread(2)/pwrite(2) at explicit offsets, a
// record lock (fcntl(2)) held for as long as the file is open, and a header
// view (mmap(2)) guarded against the file being emptied underneath it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace karvo::platform {
namespace {

// Blocks of an index past 2 GiB, and past 4 GiB, are read and written at
// their offsets unchanged: a 32-bit off_t would cut them.
static_assert(sizeof(off_t) == sizeof(int64_t), "off_t must hold 64-bit file offsets");

FileStatus StatusFromErrno(int error) {
  if (error == ENOENT || error == ENOTDIR) return FileStatus::kNotFound;
  if (error == EMFILE || error == ENFILE) return FileStatus::kTooManyFiles;
  return FileStatus::kFailed;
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

// ---- locks ----------------------------------------------------------------
// An index is held with a POSIX record lock (fcntl F_SETLK) over the whole
// file: it belongs to the process, so a forked child, which inherits the
// descriptors but not the locks, can never keep the parent (or anyone) from
// the file, whatever it does with its copies. Such a lock does not tell the
// process's own opens apart, and the process loses it when it closes any
// descriptor of the file; so the process's opens of a file are kept here, by
// device and inode: they exclude each other here, and a descriptor of a file
// the process still has open in another File is not closed but kept, idle,
// for the next open of that file, until the last File of it is closed.

// kSharing: a File opened for sharing, which holds no record lock of the
// process but byte-range locks of its own (see "sharing" below); counted
// among the file's users so that closing it never closes a descriptor while
// another File of the process holds the file's record lock.
enum class Hold : uint8_t { kNone, kShared, kExclusive, kSharing };

struct OpenFile {
  int users = 0;   // Files open on it
  int shared = 0;  // of them, those holding it shared
  bool exclusive = false;
  std::vector<std::pair<int, bool>> idle;  // descriptor, opened for writing
};

struct FileKey {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

struct FileKeyHash {
  size_t operator()(const FileKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.inode) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.device));
  }
};

struct Registry {
  std::mutex lock;
  std::unordered_map<FileKey, OpenFile, FileKeyHash> files;
  // Every descriptor a File holds: its file and how it holds it.
  std::unordered_map<int, std::pair<FileKey, Hold>> descriptors;
};

Registry& Files() {
  // Never destroyed, as Files may be closed by exit handlers after static
  // destructors ran; it holds no memory while no file is open (GiveBackTable).
  alignas(Registry) static unsigned char room[sizeof(Registry)];
  static Registry* const registry = new (room) Registry;
  return *registry;
}

// With no file open, the tables give their memory back: a library unloaded
// with every index closed leaves nothing behind.
// REQUIRES: the registry's lock held.
void GiveBackTable(Registry& r) {
  if (!r.files.empty() || !r.descriptors.empty()) return;
  decltype(r.files)().swap(r.files);
  decltype(r.descriptors)().swap(r.descriptors);
}

bool Conflicts(const OpenFile& f, Hold hold) {
  if (hold == Hold::kExclusive) return f.exclusive || f.shared > 0;
  if (hold == Hold::kShared) return f.exclusive;
  return false;
}

// Sets a lock of `command` (F_SETLK: the process's record lock; F_OFD_SETLK:
// the open file description's) of `type` on `length` bytes at `offset` (0:
// to the end, however far it grows), without waiting: kLocked when another
// holder's lock is in the way.
FileStatus SetLockOf(int fd, int command, int64_t offset, int64_t length, int type) {
  struct flock lock = {};
  lock.l_type = static_cast<short>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required of F_OFD_ locks
  int rc;
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileStatus::kOk;
  return errno == EAGAIN || errno == EACCES ? FileStatus::kLocked : FileStatus::kFailed;
}

// Sets the process's record lock on the whole file to `type` (F_RDLCK,
// F_WRLCK or F_UNLCK), without waiting: kLocked when another process's lock
// is in the way.
FileStatus SetProcessLock(int fd, short type) { return SetLockOf(fd, F_SETLK, 0, 0, type); }

// ---- sharing ----------------------------------------------------------------
// A File opened for sharing holds open-file-description locks (F_OFD_SETLK)
// on single bytes at kShareLockBase and after. They belong to the File's own
// open of the file, so two Files of one process exclude each other as two
// processes do, and they conflict with the record locks of FileOpen and
// FileCreate, which cover the whole file (any process, this one included).
// A forked child shares its parent's open file descriptions, and with them
// these locks: its copies are replaced at the fork (LetGoOfFilesAfterFork).

// A byte no lock of a sharing File ever covers: a lock there is a record
// lock over the whole file, a legacy open's.
constexpr int64_t kProbeOffset = kShareLockBase + 8;

int ShareLockType(LockMode mode) {
  return mode == LockMode::kExclusive ? F_WRLCK : mode == LockMode::kShared ? F_RDLCK : F_UNLCK;
}

// Sets this description's lock on `length` bytes at `offset` (0: to the
// end), without waiting.
FileStatus SetDescriptionLock(int fd, int64_t offset, int64_t length, int type) {
  return SetLockOf(fd, F_OFD_SETLK, offset, length, type);
}

// The first lock that an exclusive lock on `offset` would meet, held by
// anyone but `fd`'s own owner (classic query: another process, or any OFD
// lock; OFD query: another description, or any classic lock). False when
// none; a failed query counts as one, whole-file.
bool LockAt(int fd, int64_t offset, int command, struct flock& found) {
  found = {};
  found.l_type = F_WRLCK;
  found.l_whence = SEEK_SET;
  found.l_start = static_cast<off_t>(offset);
  found.l_len = 1;
  found.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, command, &found);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    found.l_start = 0;
    found.l_len = 0;
    return true;
  }
  return found.l_type != F_UNLCK;
}

// A File open for sharing holds kOpen. Seen through a classic query, which
// reports this process's OFD locks too; another process's shared record
// lock over the whole file (a FileOpenShared beside this one) is no sign of
// one, and while such a lock stands no open for sharing succeeds anyway.
bool SharingHolderPresent(int fd) {
  struct flock found;
  if (!LockAt(fd, ShareLockOffset(ShareLock::kOpen), F_GETLK, found)) return false;
  return !(found.l_start == 0 && found.l_len == 0);
}

// A lock at kProbeOffset is a record lock over the whole file.
bool LegacyHolderPresent(int fd) {
  struct flock found;
  return LockAt(fd, kProbeOffset, F_OFD_GETLK, found);
}

// The lock the process must hold on a file so opened.
short NeededLock(const OpenFile& f) {
  if (f.exclusive) return F_WRLCK;
  return f.shared > 0 ? F_RDLCK : F_UNLCK;
}

// Counts `fd` as one more File of `f` holding it as `hold`, raising the
// process's lock to what that needs. REQUIRES: the registry's lock held, no
// conflict.
FileStatus Join(Registry& r, const FileKey& key, OpenFile& f, int fd, Hold hold) {
  const short before = NeededLock(f);
  OpenFile after = f;
  if (hold == Hold::kExclusive) after.exclusive = true;
  if (hold == Hold::kShared) ++after.shared;
  const short needed = NeededLock(after);
  if (needed != before) {
    const FileStatus locked = SetProcessLock(fd, needed);
    if (locked != FileStatus::kOk) return locked;
  }
  // A shared record lock does not conflict with the shared locks of a file
  // open for sharing: a FileOpenShared looks for them itself, once its own
  // lock is in place (an open for sharing looks for record locks after
  // taking its own, so of two racing opens at least one sees the other).
  if (hold == Hold::kShared && SharingHolderPresent(fd)) {
    if (needed != before) (void)SetProcessLock(fd, before);
    return FileStatus::kLocked;
  }
  f.exclusive = after.exclusive;
  f.shared = after.shared;
  ++f.users;
  r.descriptors[fd] = {key, hold};
  return FileStatus::kOk;
}

// Puts away a descriptor no File uses any more: closed when no other File
// has its file open, kept idle otherwise. False when the close failed.
// REQUIRES: the registry's lock held.
bool PutAway(Registry& r, const FileKey& key, int fd, bool writable) {
  auto it = r.files.find(key);
  if (it == r.files.end() || it->second.users == 0) {
    if (it != r.files.end()) {
      for (const auto& [idle, writable_] : it->second.idle) ::close(idle);
      r.files.erase(it);
    }
    GiveBackTable(r);
    const int rc = ::close(fd);
    return rc == 0 || errno == EINTR;
  }
  it->second.idle.emplace_back(fd, writable);
  return true;
}

// An idle descriptor of the file at `path` that serves an open for `flags`,
// when the process has that file open and it may be held as `hold`: taken
// from the idle list. -1 when there is none; kLocked in `status` when the
// process's own holding of it is in the way.
int TakeIdle(Registry& r, const char* path, int flags, Hold hold, FileStatus& status,
             FileKey& key) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  key = FileKey{st.st_dev, st.st_ino};
  auto it = r.files.find(key);
  if (it == r.files.end()) return -1;
  if (Conflicts(it->second, hold)) {
    status = FileStatus::kLocked;
    return -1;
  }
  const bool wantWrite = (flags & O_ACCMODE) != O_RDONLY;
  auto& idle = it->second.idle;
  for (auto d = idle.begin(); d != idle.end(); ++d) {
    if (wantWrite && !d->second) continue;
    const int fd = d->first;
    idle.erase(d);
    return fd;
  }
  return -1;
}

// Opens `path` with `flags` (and `mode`, when it creates) and holds it as
// `hold` among the process's opens and against other processes.
FileStatus OpenHeld(const char* path, int flags, mode_t mode, Hold hold, File& out) {
  Registry& r = Files();
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    FileStatus status = FileStatus::kOk;
    FileKey key{};
    const int fd = TakeIdle(r, path, flags, hold, status, key);
    if (status != FileStatus::kOk) return status;
    if (fd >= 0) {
      const FileStatus joined = Join(r, key, r.files[key], fd, hold);
      if (joined != FileStatus::kOk) {
        PutAway(r, key, fd, writable);
        return joined;
      }
      out.fd = fd;
      return FileStatus::kOk;
    }
  }
  // Opened outside the registry's lock: an open may take its time.
  int fd = -1;
  if (const FileStatus opened = OpenRegular(path, flags, fd, mode); opened != FileStatus::kOk)
    return opened;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return FileStatus::kFailed;
  }
  const FileKey key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> guard(r.lock);
  OpenFile& f = r.files[key];
  FileStatus status = Conflicts(f, hold) ? FileStatus::kLocked : FileStatus::kOk;
  if (status == FileStatus::kOk) status = Join(r, key, f, fd, hold);
  if (status != FileStatus::kOk) {
    PutAway(r, key, fd, writable);
    return status;
  }
  out.fd = fd;
  return FileStatus::kOk;
}

// Lets go of a File's descriptor: the process's lock lowered to what its
// other Files of the file need, the descriptor put away. False when the
// system reported a failure.
bool Release(int fd) {
  Registry& r = Files();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto d = r.descriptors.find(fd);
  if (d == r.descriptors.end()) {
    const int rc = ::close(fd);
    return rc == 0 || errno == EINTR;
  }
  const auto [key, hold] = d->second;
  r.descriptors.erase(d);
  const int access = ::fcntl(fd, F_GETFL);
  const bool writable = access >= 0 && (access & O_ACCMODE) != O_RDONLY;
  bool ok = true;
  auto it = r.files.find(key);
  if (it != r.files.end()) {
    OpenFile& f = it->second;
    const short before = NeededLock(f);
    if (hold == Hold::kExclusive) f.exclusive = false;
    if (hold == Hold::kShared) --f.shared;
    // A descriptor kept idle must carry none of its locks into its next use.
    if (hold == Hold::kSharing) (void)SetDescriptionLock(fd, kShareLockBase, 0, F_UNLCK);
    --f.users;
    const short needed = NeededLock(f);
    if (f.users > 0 && needed != before) ok = SetProcessLock(fd, needed) == FileStatus::kOk;
  }
  return PutAway(r, key, fd, writable) && ok;
}

// ---- header views -----------------------------------------------------------
// A header view is the file's first page mapped read-only and MAP_SHARED:
// the page cache is the file, so every process's pwrite shows in it at once
// and reading it costs no system call. A process that empties the file while
// the view is mapped (a truncation, `: > index`, a copy of another file over
// it) leaves the page past the file's end, and the next load from it raises
// SIGBUS, which would kill the host. The guard catches that fault without
// thread-local state or a long jump: each view is recorded in a fixed table
// of slots, and a SIGBUS handler that finds the faulting address in a slot's
// page maps an anonymous zero page over it, marks the slot gone and returns,
// so that the load runs again, reads zeros, and ReadHeaderView, seeing the
// mark, reports the view gone. Any other SIGBUS is handed on as the action in
// place before the guard would have taken it.
//
// What the guard does not cover: a host that installs its own SIGBUS handler
// after the first view was mapped, and does not hand on the faults it does
// not know to the handler it replaced, takes the fault of an emptied view
// itself. A file cut short but not below the view's bytes raises no fault at
// all: the bytes of the page past the new end read as zeros.

// One view: the address of its page (0: the slot is free) and whether the
// page was replaced by zeros because the file no longer reaches it.
struct ViewSlot {
  std::atomic<uintptr_t> page{0};
  std::atomic<bool> gone{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the fault handler reads the slots: they must be lock-free");

constexpr int kViewSlots = 256;
constinit ViewSlot viewSlots[kViewSlots];
// The system's page size, read before the handler is installed.
constinit std::atomic<uintptr_t> viewPageSize{0};
// The SIGBUS action in place before the guard's; written once, before the
// handler that reads it is installed.
constinit struct sigaction busActionBefore = {};
// Set under the registry's lock (which the fork handlers hold over a fork).
constinit bool busGuardInstalled = false;

// Hands a fault that is no view's on as `before` would have taken it: its
// handler, with its mask; the default or ignoring action is put back, and a
// fault of the system then repeats and takes its course (a signal sent by a
// process is raised again, or, ignored, dropped). Async-signal-safe.
void HandOnBusFault(int signal, siginfo_t* info, void* context) {
  const struct sigaction& before = busActionBefore;
  const bool fromSystem = info != nullptr && info->si_code > 0;
  const bool hasHandler = (before.sa_flags & SA_SIGINFO) != 0
                              ? before.sa_sigaction != nullptr
                              : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
  if (!hasHandler) {
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN && !fromSystem) return;
    (void)::sigaction(signal, &before, nullptr);
    if (!fromSystem) (void)::raise(signal);
    return;
  }
  if ((before.sa_flags & SA_RESETHAND) != 0) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    (void)::sigaction(signal, &fallback, nullptr);
  }
  sigset_t mask = before.sa_mask;
  if ((before.sa_flags & SA_NODEFER) == 0) (void)::sigaddset(&mask, signal);
  sigset_t saved;
  (void)::pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  (void)::sigorset(&mask, &mask, &saved);
  if ((before.sa_flags & SA_NODEFER) != 0) (void)::sigdelset(&mask, signal);
  (void)::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if ((before.sa_flags & SA_SIGINFO) != 0)
    before.sa_sigaction(signal, info, context);
  else
    before.sa_handler(signal);
  (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The guard's SIGBUS handler. Only async-signal-safe work: atomic loads and
// stores, and mmap(2), which on Linux is the system call itself and takes no
// lock of the C library.
void OnBusFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const uintptr_t size = viewPageSize.load(std::memory_order_relaxed);
  const uintptr_t page = info != nullptr && info->si_code > 0 && size != 0
                             ? reinterpret_cast<uintptr_t>(info->si_addr) & ~(size - 1)
                             : 0;
  if (page != 0) {
    for (ViewSlot& slot : viewSlots) {
      if (slot.page.load(std::memory_order_acquire) != page) continue;
      void* const zeros = ::mmap(reinterpret_cast<void*>(page), size, PROT_READ,
                                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (zeros == MAP_FAILED) break;
      slot.gone.store(true, std::memory_order_release);
      errno = savedErrno;
      return;
    }
  }
  HandOnBusFault(signal, info, context);
  errno = savedErrno;
}

// Whether SIGBUS is the guard's now.
bool GuardIsInPlace() {
  struct sigaction now = {};
  return ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == OnBusFault;
}

// Installs the guard's handler, once per process; false when it cannot be.
// The handler runs on the alternate stack when the action it replaces did.
// REQUIRES: the registry's lock held.
bool InstallBusGuard() {
  if (busGuardInstalled) return true;
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size <= 0 || (size & (size - 1)) != 0) return false;
  viewPageSize.store(static_cast<uintptr_t>(size), std::memory_order_relaxed);
  if (::sigaction(SIGBUS, nullptr, &busActionBefore) != 0) return false;
  struct sigaction guard = {};
  guard.sa_sigaction = OnBusFault;
  guard.sa_flags = SA_SIGINFO | (busActionBefore.sa_flags & (SA_ONSTACK | SA_RESTART));
  (void)::sigemptyset(&guard.sa_mask);
  if (::sigaction(SIGBUS, &guard, nullptr) != 0) return false;
  // A runtime that keeps SIGBUS to itself (a sanitizer told to) may take the
  // call as done without installing anything: the guard is looked for.
  if (!GuardIsInPlace()) return false;
  busGuardInstalled = true;
  return true;
}

// A library unloaded (dlclose) must not leave its handler in place: the
// action before it goes back, unless a host replaced the guard's since.
// Runs after the unload hook that closes the open indexes.
__attribute__((destructor(101))) void RemoveBusGuard() {
  if (busGuardInstalled && GuardIsInPlace()) (void)::sigaction(SIGBUS, &busActionBefore, nullptr);
}

// The system's own files.
class PosixFiles final : public FileSystem {
 public:
  FileStatus Create(const char* path, File& out) override;
  FileStatus Open(const char* path, File& out) override;
  FileStatus OpenShared(const char* path, File& out) override;
  FileStatus OpenForReading(const char* path, File& out) override;
  FileStatus OpenForSharing(const char* path, bool writable, File& out) override;
  FileStatus SetShareLock(const File& file, ShareLock lock, LockMode mode) override;
  FileStatus TakeWriterLocks(const File& file) override;
  void LetGoOfWriterLocks(const File& file) override;
  FileStatus ShareLockFree(const File& file, ShareLock lock) override;
  bool MapHeader(const File& file, size_t n, HeaderView& out) override;
  void UnmapHeader(HeaderView& view) override;
  FileStatus OpenBeside(const char* path, File& out) override;
  FileStatus CreateBeside(const char* path, const File& index, File& out) override;
  bool Remove(const char* path) override;
  bool SyncDirectoryOf(const char* path) override;
  bool AbsolutePath(const char* path, std::string& out) override;
  uint32_t CurrentUser() override;
  bool ReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) override;
  bool WriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) override;
  bool Length(const File& file, int64_t& length) override;
  bool SetLength(const File& file, int64_t length) override;
  bool Identity(const File& file, FileId& id) override;
  bool Sync(const File& file) override;
  bool OwnerOf(const File& file, FileOwner& owner) override;
  bool Close(File& file) override;
  void Abandon(File& file) override;
};

}  // namespace

FileSystem& RealFiles() {
  static constinit PosixFiles files;
  return files;
}

FileStatus PosixFiles::Create(const char* path, File& out) {
  out.files = this;
  // No O_TRUNC: the file is emptied only once the lock shows that no other
  // process holds it.
  const FileStatus held = OpenHeld(path, O_RDWR | O_CREAT, 0666, Hold::kExclusive, out);
  if (held != FileStatus::kOk) return held == FileStatus::kExists ? FileStatus::kFailed : held;
  int rc;
  do {
    rc = ::ftruncate(out.fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Close(out);
    return FileStatus::kFailed;
  }
  return FileStatus::kOk;
}

FileStatus PosixFiles::Open(const char* path, File& out) {
  out.files = this;
  return OpenHeld(path, O_RDWR, 0, Hold::kExclusive, out);
}

FileStatus PosixFiles::OpenShared(const char* path, File& out) {
  out.files = this;
  return OpenHeld(path, O_RDONLY, 0, Hold::kShared, out);
}

FileStatus PosixFiles::OpenForReading(const char* path, File& out) {
  out.files = this;
  return OpenHeld(path, O_RDONLY, 0, Hold::kNone, out);
}

FileStatus PosixFiles::OpenForSharing(const char* path, bool writable, File& out) {
  out.files = this;
  File file;
  file.files = this;
  if (const FileStatus held = OpenHeld(path, writable ? O_RDWR : O_RDONLY, 0, Hold::kSharing, file);
      held != FileStatus::kOk)
    return held;
  // kOpen first, then the look for a legacy open's record lock: a FileOpen
  // or FileCreate in the way fails the lock, a FileOpenShared the look.
  FileStatus status = SetDescriptionLock(file.fd, ShareLockOffset(ShareLock::kOpen), 1, F_RDLCK);
  if (status == FileStatus::kOk && LegacyHolderPresent(file.fd)) status = FileStatus::kLocked;
  if (status != FileStatus::kOk) {
    Close(file);
    return status;
  }
  out.fd = file.fd;
  return FileStatus::kOk;
}

FileStatus PosixFiles::SetShareLock(const File& file, ShareLock lock, LockMode mode) {
  if (!file.IsOpen()) return FileStatus::kFailed;
  return SetDescriptionLock(file.fd, ShareLockOffset(lock), 1, ShareLockType(mode));
}

FileStatus PosixFiles::OpenBeside(const char* path, File& out) {
  out.files = this;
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

FileStatus PosixFiles::CreateBeside(const char* path, const File& index, File& out) {
  out.files = this;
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

FileStatus FileCreateNew(const char* path, File& out) {
  out.files = &RealFiles();
  return OpenRegular(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, out.fd, 0666);
}

FileStatus FilePutInPlace(const char* from, const char* to, File* replaced) {
  if (replaced != nullptr) {
    const int rc = ::rename(from, to);
    const int error = errno;
    const bool closed = FileClose(*replaced);
    if (rc != 0) return StatusFromErrno(error);
    return closed ? FileStatus::kOk : FileStatus::kFailed;
  }
  // A hard link fails when the name was taken meanwhile, where a rename
  // would silently replace whatever took it.
  if (::link(from, to) == 0) {
    (void)::unlink(from);
    return FileStatus::kOk;
  }
  if (errno == EEXIST) return FileStatus::kExists;
  // A file system without hard links: a rename, when the name is still free
  // just before it.
  struct stat st;
  if (::lstat(to, &st) == 0) return FileStatus::kExists;
  if (errno != ENOENT) return StatusFromErrno(errno);
  return ::rename(from, to) == 0 ? FileStatus::kOk : StatusFromErrno(errno);
}

bool PosixFiles::OwnerOf(const File& file, FileOwner& owner) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  owner.user = static_cast<uint32_t>(st.st_uid);
  owner.mode = static_cast<uint32_t>(st.st_mode & 0777);
  return true;
}

uint32_t PosixFiles::CurrentUser() { return static_cast<uint32_t>(::geteuid()); }

bool PosixFiles::SyncDirectoryOf(const char* path) {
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

void HoldFilesForFork() { Files().lock.lock(); }

void LetGoOfFilesAfterFork(bool inChild) {
  Registry& r = Files();
  if (inChild) {
    // The child holds no lock of its parent's: its copies of the idle
    // descriptors are closed, and the Files it inherited are let go of by
    // their owners (FileAbandon). A File open for sharing shares its locks
    // with the parent's, which would stay held for as long as the child
    // kept its copy, and go if the child let go of them: its descriptor
    // is made a copy of /dev/null at once, so that nothing the child does
    // with it (a lock, a read, the owner's later close or abandon) reaches
    // the file, nor another file that took its number.
    const int placeholder = OpenRetrying("/dev/null", O_RDONLY);
    for (const auto& [fd, held] : r.descriptors) {
      if (held.second != Hold::kSharing) continue;
      if (placeholder < 0 || ::dup3(placeholder, fd, O_CLOEXEC) < 0) ::close(fd);
    }
    if (placeholder >= 0) ::close(placeholder);
    for (const auto& [key, f] : r.files)
      for (const auto& [fd, writable] : f.idle) ::close(fd);
    r.files.clear();
    r.descriptors.clear();
    GiveBackTable(r);
  }
  r.lock.unlock();
}

bool PosixFiles::ReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) {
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

bool PosixFiles::WriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) {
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

bool PosixFiles::Length(const File& file, int64_t& length) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  length = st.st_size;
  return true;
}

bool PosixFiles::SetLength(const File& file, int64_t length) {
  for (;;) {
    if (::ftruncate(file.fd, static_cast<off_t>(length)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool PosixFiles::Identity(const File& file, FileId& id) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.object = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool PosixFiles::Close(File& file) {
  if (!file.IsOpen()) return true;
  const int fd = file.fd;
  file.fd = -1;
  return Release(fd);
}

bool PosixFiles::Sync(const File& file) {
  if (!file.IsOpen()) return false;
  int rc;
  do {
    rc = ::fdatasync(file.fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool PosixFiles::AbsolutePath(const char* path, std::string& out) {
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

bool PosixFiles::Remove(const char* path) {
  // A name too long for the directory, or under a non-directory, names no
  // file that could be there.
  return ::unlink(path) == 0 || errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR;
}

void PosixFiles::Abandon(File& file) {
  if (!file.IsOpen()) return;
  // A forked child's copy: the lock is the parent's alone, and the child's
  // registry of open files was emptied at the fork.
  ::close(file.fd);
  file.fd = -1;
}

FileStatus PosixFiles::TakeWriterLocks(const File& file) {
  static_assert(ShareLockOffset(ShareLock::kReserved) == ShareLockOffset(ShareLock::kPending) + 1 &&
                    ShareLockOffset(ShareLock::kShared) == ShareLockOffset(ShareLock::kPending) + 2,
                "a writer's three locks lie side by side");
  if (!file.IsOpen()) return FileStatus::kFailed;
  // One lock over the three bytes: granted whole or not at all, and never
  // in conflict with this description's own kReserved.
  return SetDescriptionLock(file.fd, ShareLockOffset(ShareLock::kPending), 3, F_WRLCK);
}

void PosixFiles::LetGoOfWriterLocks(const File& file) {
  if (!file.IsOpen()) return;
  (void)SetDescriptionLock(file.fd, ShareLockOffset(ShareLock::kPending), 3, F_UNLCK);
}

FileStatus PosixFiles::ShareLockFree(const File& file, ShareLock lock) {
  if (!file.IsOpen()) return FileStatus::kFailed;
  // Asked, not taken: another description's exclusive lock (or a record
  // lock) is in the way of a shared one.
  struct flock found = {};
  found.l_type = F_RDLCK;
  found.l_whence = SEEK_SET;
  found.l_start = static_cast<off_t>(ShareLockOffset(lock));
  found.l_len = 1;
  found.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(file.fd, F_OFD_GETLK, &found);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FileStatus::kFailed;
  return found.l_type == F_UNLCK ? FileStatus::kOk : FileStatus::kLocked;
}

bool PosixFiles::MapHeader(const File& file, size_t n, HeaderView& out) {
  out = HeaderView{};
  if (!file.IsOpen() || n == 0) return false;
  Registry& r = Files();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (!InstallBusGuard()) return false;
  }
  const uintptr_t size = viewPageSize.load(std::memory_order_relaxed);
  struct stat st;
  if (n > size || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(n))
    return false;
  void* const page = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd, 0);
  if (page == MAP_FAILED) return false;
  const auto address = reinterpret_cast<uintptr_t>(page);
  for (int i = 0; i < kViewSlots; ++i) {
    uintptr_t free = 0;
    if (!viewSlots[i].page.compare_exchange_strong(free, address, std::memory_order_acq_rel))
      continue;
    // No load from the page can fault before the view is handed out.
    viewSlots[i].gone.store(false, std::memory_order_release);
    out.bytes = static_cast<const uint8_t*>(page);
    out.n = n;
    out.slot = i;
    return true;
  }
  (void)::munmap(page, size);
  return false;
}

void PosixFiles::UnmapHeader(HeaderView& view) {
  if (view.IsMapped()) {
    // The slot is freed before the page goes, so that the handler never
    // maps zeros over an address the system may have handed out again.
    if (view.slot >= 0 && view.slot < kViewSlots)
      viewSlots[view.slot].page.store(0, std::memory_order_release);
    (void)::munmap(const_cast<uint8_t*>(view.bytes), viewPageSize.load(std::memory_order_relaxed));
  }
  view = HeaderView{};
}

// A plain memcpy, then the gone mark read again: a fault in the middle of the
// copy has the rest of it read zeros, and the mark set by the handler (which
// runs in this thread, within the copy) is seen after it, so no byte of a
// replaced page is trusted however the copy loads its bytes. The signal fence
// keeps the compiler from moving the mark's load before the copy's loads.
bool ReadHeaderView(const HeaderView& view, size_t offset, uint8_t* out, size_t n) {
  if (!view.IsMapped() || offset > view.n || n > view.n - offset) return false;
  if (view.slot < 0 || view.slot >= kViewSlots) return false;
  const ViewSlot& slot = viewSlots[view.slot];
  if (slot.page.load(std::memory_order_acquire) != reinterpret_cast<uintptr_t>(view.bytes) ||
      slot.gone.load(std::memory_order_acquire))
    return false;
  std::memcpy(out, view.bytes + offset, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return !slot.gone.load(std::memory_order_acquire);
}

}  // namespace karvo::platform
