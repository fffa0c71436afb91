// Built with -Dplatform=posix_files (see CMakeLists.txt): the library's POSIX
// file functions land in karvo::posix_files instead of karvo::platform, and
// the failing layer in failing_file.cpp takes the platform names.
#include "platform/file_posix.cpp"  // NOLINT(bugprone-suspicious-include): renamed, see above

#include "reliability/real_files.h"

namespace karvo::reliability::real_files {
namespace {
// Rebuilds a File from a bare descriptor for the length of one call. Only fd is set; whatever else
// a File holds keeps its default.
posix_files::File Wrap(int fd) {
  posix_files::File f;
  f.fd = fd;
  return f;
}
}  // namespace

int Create(const char* path, int& fd) {
  posix_files::File f;
  const auto status = posix_files::FileCreate(path, f);
  // Copied back whatever the status, here and in the other opening calls, so a failed call also
  // overwrites the caller's fd with what the File then holds.
  fd = f.fd;
  return static_cast<int>(status);
}
int Open(const char* path, int& fd) {
  posix_files::File f;
  const auto status = posix_files::FileOpen(path, f);
  fd = f.fd;
  return static_cast<int>(status);
}
int OpenShared(const char* path, int& fd) {
  posix_files::File f;
  const auto status = posix_files::FileOpenShared(path, f);
  fd = f.fd;
  return static_cast<int>(status);
}
int OpenForReading(const char* path, int& fd) {
  posix_files::File f;
  const auto status = posix_files::FileOpenForReading(path, f);
  fd = f.fd;
  return static_cast<int>(status);
}
int OpenBeside(const char* path, int& fd) {
  posix_files::File f;
  const auto status = posix_files::FileOpenBeside(path, f);
  fd = f.fd;
  return static_cast<int>(status);
}
// indexFd comes in by value and is only wrapped for the call; the new file's descriptor goes out
// through fd.
int CreateBeside(const char* path, int indexFd, int& fd) {
  posix_files::File f;
  const auto status = posix_files::FileCreateBeside(path, Wrap(indexFd), f);
  fd = f.fd;
  return static_cast<int>(status);
}
bool Owner(int fd, uint32_t& user, uint32_t& mode) {
  posix_files::FileOwner owner;
  // On failure user and mode keep the caller's old values, so they mean something only after true.
  if (!posix_files::FileOwnerOf(Wrap(fd), owner)) return false;
  user = owner.user;
  mode = owner.mode;
  return true;
}
uint32_t CurrentUser() { return posix_files::CurrentUser(); }
bool SyncDirectoryOf(const char* path) { return posix_files::SyncDirectoryOf(path); }
// The descriptor is passed by value, so the caller's number cannot change here, unlike in Close
// and Abandon.
bool ReadAt(int fd, int64_t offset, uint8_t* buffer, size_t n) {
  return posix_files::FileReadAt(Wrap(fd), offset, buffer, n);
}
bool WriteAt(int fd, int64_t offset, const uint8_t* buffer, size_t n) {
  return posix_files::FileWriteAt(Wrap(fd), offset, buffer, n);
}
bool Length(int fd, int64_t& length) { return posix_files::FileLength(Wrap(fd), length); }
bool SetLength(int fd, int64_t length) { return posix_files::FileSetLength(Wrap(fd), length); }
bool Identity(int fd, uint64_t& volume, uint64_t& object) {
  posix_files::FileId id;
  // As in Owner, both outputs are written together or not at all.
  if (!posix_files::FileIdentity(Wrap(fd), id)) return false;
  volume = id.volume;
  object = id.object;
  return true;
}
bool Close(int& fd) {
  posix_files::File f = Wrap(fd);
  const bool ok = posix_files::FileClose(f);
  // Wrap made a copy, so the closed state must be carried back even when ok is false; otherwise
  // the caller would keep a number the system may hand to another file.
  fd = f.fd;
  return ok;
}
bool Sync(int fd) { return posix_files::FileSync(Wrap(fd)); }
bool Remove(const char* path) { return posix_files::FileRemove(path); }
bool AbsolutePath(const char* path, std::string& out) {
  return posix_files::AbsolutePath(path, out);
}
void Abandon(int& fd) {
  posix_files::File f = Wrap(fd);
  posix_files::FileAbandon(f);
  // Written back as in Close, but there is no result to report.
  fd = f.fd;
}
void HoldForFork() { posix_files::HoldFilesForFork(); }
void LetGoAfterFork(bool inChild) { posix_files::LetGoOfFilesAfterFork(inChild); }

}  // namespace karvo::reliability::real_files
