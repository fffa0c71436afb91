// Win32 file functions: CreateFileW, ReadFile/WriteFile at explicit offsets
// (an OVERLAPPED position on a synchronous handle) and a share mode that
// keeps every other writer out for as long as the file is open.
//
// File names arrive as bytes in the ANSI code page; they are converted with
// MultiByteToWideChar(CP_ACP) and opened through the wide API, so a name
// the code page cannot express is refused rather than guessed at.
//
// While the library holds an index, other handles may read it (FileOpen
// shares reading only), so inspection tools can look at an index in use;
// no other handle can write it, empty it or open it as an index.
//
// Opens for sharing share reading and writing with each other and hold
// one-byte LockFileEx locks at the share lock offsets. Share modes keep
// them and the exclusive opens apart, except where both sides are asked
// only for access the other shares: a sharing reader beside an exclusive
// open. For those pairs the exclusive opens hold locks too, on bytes past
// any block, which no read or write of the file ever meets: FileOpen and
// FileCreate kOpen exclusive, FileOpenShared a byte of its own shared.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/file.h"

namespace karvo::platform {
namespace {

// The largest transfer asked of one ReadFile or WriteFile call.
constexpr size_t kMaxChunk = size_t{1} << 30;

FileStatus StatusFromError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return FileStatus::kNotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return FileStatus::kLocked;
    case ERROR_TOO_MANY_OPEN_FILES: return FileStatus::kTooManyFiles;
    default: return FileStatus::kFailed;
  }
}

// The name converted from the ANSI code page, or null when it has no exact
// wide form (or memory is short).
std::unique_ptr<wchar_t[]> WideName(const char* path) {
  const int needed = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (needed <= 0) return nullptr;
  std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[static_cast<size_t>(needed)]);
  if (!wide) return nullptr;
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide.get(), needed) != needed)
    return nullptr;
  return wide;
}

// Opens `path` and keeps the handle only when it is a file on a disk (not a
// pipe, a console or a device); with `flags` FILE_FLAG_OPEN_REPARSE_POINT a
// link at the name is opened as itself, and refused.
FileStatus OpenHandle(const char* path, DWORD access, DWORD share, DWORD disposition, HANDLE& out,
                      DWORD flags = 0) {
  const std::unique_ptr<wchar_t[]> wide = WideName(path);
  if (!wide) return FileStatus::kFailed;
  const HANDLE h = ::CreateFileW(wide.get(), access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS ? FileStatus::kExists : StatusFromError(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    return FileStatus::kNotRegular;
  }
  out = h;
  return FileStatus::kOk;
}

OVERLAPPED At(int64_t offset) {
  OVERLAPPED position{};
  const auto unsignedOffset = static_cast<uint64_t>(offset);
  position.Offset = static_cast<DWORD>(unsignedOffset & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(unsignedOffset >> 32);
  return position;
}

// ---- byte-range locks -------------------------------------------------------

// One byte at `offset`, locked shared or exclusive through `h` without
// waiting; kLocked when another handle's lock is in the way.
FileStatus LockByte(HANDLE h, int64_t offset, bool exclusive) {
  OVERLAPPED at = At(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(h, flags, 0, 1, 0, &at)) return FileStatus::kOk;
  return StatusFromError(::GetLastError());
}

bool UnlockByte(HANDLE h, int64_t offset) {
  OVERLAPPED at = At(offset);
  return ::UnlockFileEx(h, 0, 1, 0, &at) != 0;
}

constexpr size_t kShareLocks = 4;
static_assert(static_cast<size_t>(ShareLock::kShared) + 1 == kShareLocks);

// A range's guard: a byte beside the share locks that every handle holds
// exclusive, for a moment, while it takes the range exclusive or changes
// the mode it holds the range in (see SetShareLock).
constexpr int64_t GuardOffset(ShareLock lock) {
  return ShareLockOffset(lock) + static_cast<int64_t>(kShareLocks);
}

// Held shared by every FileOpenShared for as long as it is open, so that an
// open for sharing can see it.
constexpr int64_t kIndexReadersOffset = kShareLockBase + 2 * static_cast<int64_t>(kShareLocks);
// Held exclusive, for the moment it looks for the other kind, by a
// FileOpenShared or an open for sharing: one looks at a time, so that two
// racing opens cannot both miss each other and no look is taken for a
// holder.
constexpr int64_t kOpeningOffset = kIndexReadersOffset + 1;
static_assert(GuardOffset(ShareLock::kShared) < kIndexReadersOffset);

// An exclusive open's hold on kOpen, which keeps sharing opens out (their
// kOpen shared is in its way, and it in theirs). Taken before anything is
// read, written or emptied. A file system without byte-range locks refuses
// the lock itself (not with ERROR_LOCK_VIOLATION): the open goes on as it
// always has, its share mode alone keeping other opens out.
FileStatus HoldAgainstSharing(HANDLE h) {
  const FileStatus status = LockByte(h, ShareLockOffset(ShareLock::kOpen), true);
  return status == FileStatus::kLocked ? status : FileStatus::kOk;
}

// Takes the opening byte. Another open holds it for a few calls only, so a
// conflict is retried for a moment; kLocked when it lasts (its holder is
// stopped, or ended and the system has not let go yet), kFailed on a file
// system without byte-range locks.
FileStatus TakeOpening(HANDLE h) {
  constexpr int kTries = 200;
  for (int tries = 1;; ++tries) {
    const FileStatus status = LockByte(h, kOpeningOffset, true);
    if (status != FileStatus::kLocked || tries == kTries) return status;
    ::Sleep(tries < 20 ? 0 : 1);
  }
}

// kLocked when another handle holds the byte at `offset` in either mode,
// found by taking it exclusive and letting go at once. REQUIRES: the
// opening byte held (nobody else is looking at it, and an open that takes
// it waits for the opening byte).
FileStatus LookFor(HANDLE h, int64_t offset) {
  const FileStatus status = LockByte(h, offset, true);
  if (status == FileStatus::kOk) UnlockByte(h, offset);
  return status;
}

// A FileOpenShared among index readers: refused (kLocked) while a sharing
// open holds kOpen; otherwise holds the index readers' byte shared. Without
// byte-range locks it goes on as it always has.
FileStatus JoinIndexReaders(HANDLE h) {
  const FileStatus opening = TakeOpening(h);
  if (opening != FileStatus::kOk) return opening == FileStatus::kLocked ? opening : FileStatus::kOk;
  FileStatus status = LookFor(h, ShareLockOffset(ShareLock::kOpen));
  if (status == FileStatus::kOk) status = LockByte(h, kIndexReadersOffset, false);
  UnlockByte(h, kOpeningOffset);
  return status == FileStatus::kLocked ? status : FileStatus::kOk;
}

// An open for sharing among the holders: refused (kLocked) while a
// FileOpenShared holds the index readers' byte or a FileOpen or FileCreate
// holds kOpen exclusive; otherwise holds kOpen shared. kFailed without
// byte-range locks: nothing would keep the holders apart.
FileStatus JoinSharers(HANDLE h) {
  FileStatus status = TakeOpening(h);
  if (status != FileStatus::kOk) return status;
  status = LookFor(h, kIndexReadersOffset);
  if (status == FileStatus::kOk) status = LockByte(h, ShareLockOffset(ShareLock::kOpen), false);
  UnlockByte(h, kOpeningOffset);
  return status;
}

// Windows can neither tell a handle which locks it holds nor change a lock's
// mode in place, so the process keeps the modes of every handle opened for
// sharing: an entry from the open to the close. The library serialises the
// calls on one File, so only the table's list needs a lock; an entry's
// modes are touched by its own File's calls alone.
struct HeldLocks {
  HANDLE handle = nullptr;
  std::array<LockMode, kShareLocks> modes{};
  HeldLocks* next = nullptr;
};

// An SRW lock needs no building and no teardown, so the table serves until
// the DLL's last moment.
constinit SRWLOCK heldLock = SRWLOCK_INIT;
constinit HeldLocks* heldList = nullptr;

class TableGuard {
 public:
  TableGuard() { ::AcquireSRWLockExclusive(&heldLock); }
  ~TableGuard() { ::ReleaseSRWLockExclusive(&heldLock); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
};

HeldLocks* FindHeld(HANDLE h) {
  const TableGuard guard;
  for (HeldLocks* held = heldList; held != nullptr; held = held->next)
    if (held->handle == h) return held;
  return nullptr;
}

void EnterHeld(HeldLocks* held) {
  const TableGuard guard;
  held->next = heldList;
  heldList = held;
}

// Takes the handle's entry out of the table; null when it has none.
HeldLocks* RemoveHeld(HANDLE h) {
  const TableGuard guard;
  for (HeldLocks** at = &heldList; *at != nullptr; at = &(*at)->next) {
    if ((*at)->handle != h) continue;
    HeldLocks* held = *at;
    *at = held->next;
    return held;
  }
  return nullptr;
}

// The system's own files.
class Win32Files final : public FileSystem {
 public:
  FileStatus Create(const char* path, File& out) override;
  FileStatus Open(const char* path, File& out) override;
  FileStatus OpenShared(const char* path, File& out) override;
  FileStatus OpenForReading(const char* path, File& out) override;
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
  FileStatus OpenForSharing(const char* path, bool writable, File& out) override;
  FileStatus SetShareLock(const File& file, ShareLock lock, LockMode mode) override;
};

}  // namespace

FileSystem& RealFiles() {
  static constinit Win32Files files;
  return files;
}

FileStatus Win32Files::Create(const char* path, File& out) {
  out.files = this;
  // OPEN_ALWAYS, not CREATE_ALWAYS: the file is emptied only once the share
  // mode has shown that no other handle holds it.
  HANDLE h = nullptr;
  const FileStatus status =
      OpenHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, h);
  if (status != FileStatus::kOk) return status;
  if (HoldAgainstSharing(h) != FileStatus::kOk) {
    ::CloseHandle(h);
    return FileStatus::kLocked;
  }
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    // Another process may have mapped or byte-locked the file.
    return error == ERROR_USER_MAPPED_FILE || error == ERROR_LOCK_VIOLATION ? FileStatus::kLocked
                                                                            : FileStatus::kFailed;
  }
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus Win32Files::Open(const char* path, File& out) {
  out.files = this;
  HANDLE h = nullptr;
  const FileStatus status =
      OpenHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, h);
  if (status != FileStatus::kOk) return status;
  if (HoldAgainstSharing(h) != FileStatus::kOk) {
    ::CloseHandle(h);
    return FileStatus::kLocked;
  }
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus Win32Files::OpenShared(const char* path, File& out) {
  out.files = this;
  // Shares reading only: a handle that writes excludes it, and it excludes one.
  HANDLE h = nullptr;
  const FileStatus status = OpenHandle(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, h);
  if (status != FileStatus::kOk) return status;
  if (JoinIndexReaders(h) != FileStatus::kOk) {
    ::CloseHandle(h);
    return FileStatus::kLocked;
  }
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus Win32Files::OpenForReading(const char* path, File& out) {
  out.files = this;
  // Shares writing too, or a file the library holds could not be opened.
  HANDLE h = nullptr;
  const FileStatus status =
      OpenHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, h);
  if (status != FileStatus::kOk) return status;
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus Win32Files::OpenBeside(const char* path, File& out) {
  out.files = this;
  // A directory holds no file's bytes: nothing the library wrote is there.
  if (const std::unique_ptr<wchar_t[]> wide = WideName(path)) {
    const DWORD attributes = ::GetFileAttributesW(wide.get());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      return FileStatus::kNotFound;
  }
  HANDLE h = nullptr;
  const FileStatus status = OpenHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       OPEN_EXISTING, h, FILE_FLAG_OPEN_REPARSE_POINT);
  if (status != FileStatus::kOk) return status;
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus Win32Files::CreateBeside(const char* path, const File& index, File& out) {
  (void)index;  // a new file takes its directory's access rules
  return FileCreateNew(path, out);
}

FileStatus FileCreateNew(const char* path, File& out) {
  out.files = &RealFiles();
  HANDLE h = nullptr;
  const FileStatus status = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       CREATE_NEW, h, FILE_FLAG_OPEN_REPARSE_POINT);
  if (status != FileStatus::kOk) return status;
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus FilePutInPlace(const char* from, const char* to, File* replaced) {
  const std::unique_ptr<wchar_t[]> wideFrom = WideName(from);
  const std::unique_ptr<wchar_t[]> wideTo = WideName(to);
  // An open file cannot be renamed over: the old one is let go of first.
  const bool closed = replaced == nullptr || FileClose(*replaced);
  if (!wideFrom || !wideTo) return FileStatus::kFailed;
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (replaced != nullptr ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(wideFrom.get(), wideTo.get(), flags)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return FileStatus::kExists;
    if (error == ERROR_ACCESS_DENIED) return FileStatus::kLocked;
    return StatusFromError(error);
  }
  return closed ? FileStatus::kOk : FileStatus::kFailed;
}

bool Win32Files::OwnerOf(const File& file, FileOwner& owner) {
  if (!file.IsOpen()) return false;
  owner.user = CurrentUser();
  owner.mode = 0600;
  return true;
}

uint32_t Win32Files::CurrentUser() { return 0; }

// NTFS commits a new or removed name with its own log.
bool Win32Files::SyncDirectoryOf(const char* path) {
  (void)path;
  return true;
}

bool Win32Files::ReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) {
  if (offset < 0 || !file.IsOpen()) return false;
  while (n > 0) {
    const DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    OVERLAPPED position = At(offset);
    DWORD got = 0;
    // At the end of the file ReadFile fails with ERROR_HANDLE_EOF or reads
    // nothing; either way the read came up short.
    if (!::ReadFile(file.handle, buffer, want, &got, &position) || got == 0) return false;
    buffer += got;
    offset += got;
    n -= got;
  }
  return true;
}

bool Win32Files::WriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) {
  if (offset < 0 || !file.IsOpen()) return false;
  while (n > 0) {
    const DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    OVERLAPPED position = At(offset);
    DWORD put = 0;
    if (!::WriteFile(file.handle, buffer, want, &put, &position) || put == 0) return false;
    buffer += put;
    offset += put;
    n -= put;
  }
  return true;
}

bool Win32Files::Length(const File& file, int64_t& length) {
  LARGE_INTEGER size{};
  if (!file.IsOpen() || !::GetFileSizeEx(file.handle, &size)) return false;
  length = size.QuadPart;
  return true;
}

bool Win32Files::SetLength(const File& file, int64_t length) {
  if (length < 0) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return file.IsOpen() &&
         ::SetFileInformationByHandle(file.handle, FileEndOfFileInfo, &end, sizeof end);
}

bool Win32Files::Identity(const File& file, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.IsOpen() || !::GetFileInformationByHandle(file.handle, &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.object = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool Win32Files::Close(File& file) {
  if (!file.IsOpen()) return true;
  // The system lets go of a closed handle's locks only in its own time; let
  // go of them first, so that the next taker need not wait for it.
  if (HeldLocks* held = RemoveHeld(file.handle)) {
    for (size_t i = 0; i < kShareLocks; ++i)
      if (held->modes[i] != LockMode::kNone)
        UnlockByte(file.handle, ShareLockOffset(static_cast<ShareLock>(i)));
    delete held;
  }
  const BOOL closed = ::CloseHandle(file.handle);
  file.handle = nullptr;
  return closed != 0;
}

bool Win32Files::Sync(const File& file) {
  return file.IsOpen() && ::FlushFileBuffers(file.handle) != 0;
}

bool Win32Files::AbsolutePath(const char* path, std::string& out) {
  const DWORD needed = ::GetFullPathNameA(path, 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::string full(needed, '\0');
  const DWORD got = ::GetFullPathNameA(path, needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return false;
  full.resize(got);
  out = std::move(full);
  return true;
}

bool Win32Files::Remove(const char* path) {
  const std::unique_ptr<wchar_t[]> wide = WideName(path);
  if (!wide) return false;
  if (::DeleteFileW(wide.get())) return true;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void Win32Files::Abandon(File& file) {
  // Windows processes are not forked; a handle is only ever our own.
  Close(file);
}

// Shares reading and writing with the other sharing opens; the exclusive
// opens share reading only, so a writer of either kind and any open of the
// other kind refuse each other by share mode (ERROR_SHARING_VIOLATION).
// Two pairs ask only for access the other shares, and locks keep them
// apart: a sharing reader and a FileOpen or FileCreate (kOpen, exclusive
// against shared), a sharing reader and a FileOpenShared (each looks for
// the other's byte under the opening byte).
FileStatus Win32Files::OpenForSharing(const char* path, bool writable, File& out) {
  out.files = this;
  HANDLE h = nullptr;
  const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  FileStatus status =
      OpenHandle(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, h);
  if (status != FileStatus::kOk) return status;
  auto* held = new (std::nothrow) HeldLocks;
  if (held == nullptr) {
    ::CloseHandle(h);
    return FileStatus::kFailed;
  }
  status = JoinSharers(h);
  if (status != FileStatus::kOk) {
    delete held;
    ::CloseHandle(h);
    return status;
  }
  held->handle = h;
  held->modes[static_cast<size_t>(ShareLock::kOpen)] = LockMode::kShared;
  EnterHeld(held);
  out.handle = h;
  return FileStatus::kOk;
}

// A mode is changed by letting go and taking again, or, from exclusive to
// shared, by taking shared over one's own exclusive lock and then letting
// go once (the first unlock of a range locked both ways removes the
// exclusive lock). Everyone who takes a range exclusive holds its guard
// meanwhile, so while a handle that held a range shared is between letting
// go and taking it exclusive, nobody can take the range exclusive: when the
// exclusive lock cannot be had (another reader), the shared lock is taken
// back without anything in its way and the File holds what it held. A
// guard is held only for those few calls; when another handle holds it at
// that moment (it is taking the same range exclusive) the take is kLocked
// like any other conflict, and a retry decides.
FileStatus Win32Files::SetShareLock(const File& file, ShareLock lock, LockMode mode) {
  if (!file.IsOpen()) return FileStatus::kFailed;
  HeldLocks* held = FindHeld(file.handle);
  if (held == nullptr) return FileStatus::kFailed;  // not opened for sharing
  LockMode& now = held->modes[static_cast<size_t>(lock)];
  if (now == mode) return FileStatus::kOk;
  const HANDLE h = file.handle;
  const int64_t offset = ShareLockOffset(lock);
  if (mode == LockMode::kNone) {
    if (!UnlockByte(h, offset)) return FileStatus::kFailed;
    now = LockMode::kNone;
    return FileStatus::kOk;
  }
  if (mode == LockMode::kShared) {
    const FileStatus status = LockByte(h, offset, false);
    if (status != FileStatus::kOk) return status;
    // Should the unlock fail, the File still holds the range exclusive (and
    // the extra shared lock until its close).
    if (now == LockMode::kExclusive && !UnlockByte(h, offset)) return FileStatus::kFailed;
    now = LockMode::kShared;
    return FileStatus::kOk;
  }
  const FileStatus guarded = LockByte(h, GuardOffset(lock), true);
  if (guarded != FileStatus::kOk) return guarded;
  FileStatus status = FileStatus::kOk;
  if (now == LockMode::kShared && !UnlockByte(h, offset)) {
    status = FileStatus::kFailed;
  } else {
    status = LockByte(h, offset, true);
    if (status == FileStatus::kOk) {
      now = LockMode::kExclusive;
    } else if (now == LockMode::kShared && LockByte(h, offset, false) != FileStatus::kOk) {
      now = LockMode::kNone;  // only a failure of the system itself gets here
      status = FileStatus::kFailed;
    }
  }
  UnlockByte(h, GuardOffset(lock));
  return status;
}

void HoldFilesForFork() {}
void LetGoOfFilesAfterFork(bool) {}

// Windows hosts read the header with ReadAt: no view is ever mapped here.
bool ReadHeaderView(const HeaderView& view, size_t offset, uint8_t* out, size_t n) {
  if (!view.IsMapped() || offset > view.n || n > view.n - offset) return false;
  std::memcpy(out, view.bytes + offset, n);
  return true;
}

}  // namespace karvo::platform
