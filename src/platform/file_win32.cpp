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
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include <memory>
#include <new>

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
  out.handle = h;
  return FileStatus::kOk;
}

FileStatus Win32Files::OpenShared(const char* path, File& out) {
  out.files = this;
  // Shares reading only: a handle that writes excludes it, and it excludes one.
  HANDLE h = nullptr;
  const FileStatus status = OpenHandle(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, h);
  if (status != FileStatus::kOk) return status;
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
  out.files = this;
  (void)index;  // a new file takes its directory's access rules
  HANDLE h = nullptr;
  const FileStatus status = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       CREATE_NEW, h, FILE_FLAG_OPEN_REPARSE_POINT);
  if (status != FileStatus::kOk) return status;
  out.handle = h;
  return FileStatus::kOk;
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

void HoldFilesForFork() {}
void LetGoOfFilesAfterFork(bool) {}

}  // namespace karvo::platform
