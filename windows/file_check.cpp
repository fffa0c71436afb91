// The Win32 file functions, checked on Windows itself (the GoogleTest suite
// checks the POSIX ones): create and open outcomes, positioned reads and
// writes that report every short transfer, setting a file's length, file
// identity, the share mode that keeps a second handle or process from
// writing, opening or emptying a held file, and the opens for sharing with
// their byte-range locks. Runs in the current directory:
//   karvo_file_check             all checks
//   karvo_file_check hold HOW FILE HELD RELEASE
//                                (used by the checks) opens FILE as HOW says
//                                (see Hold), sets the event HELD, waits for
//                                the event RELEASE, closes FILE
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace {

using karvo::platform::File;
using karvo::platform::FileClose;
using karvo::platform::FileCreate;
using karvo::platform::FileId;
using karvo::platform::FileIdentity;
using karvo::platform::FileLength;
using karvo::platform::FileOpen;
using karvo::platform::FileOpenForReading;
using karvo::platform::FileOpenForSharing;
using karvo::platform::FileOpenShared;
using karvo::platform::FileReadAt;
using karvo::platform::FileSetLength;
using karvo::platform::FileStatus;
using karvo::platform::FileWriteAt;
using karvo::platform::LockMode;
using karvo::platform::SetShareLock;
using karvo::platform::ShareLock;

int failures = 0;

void Check(bool ok, int line, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "file_check.cpp:%d: %s (last error %lu)\n", line, what.c_str(),
               ::GetLastError());
}
#define CHECK(cond, what) Check((cond), __LINE__, (what))

const char* Name(FileStatus s) {
  switch (s) {
    case FileStatus::kOk: return "kOk";
    case FileStatus::kNotFound: return "kNotFound";
    case FileStatus::kLocked: return "kLocked";
    case FileStatus::kFailed: return "kFailed";
    case FileStatus::kTooManyFiles: return "kTooManyFiles";
    case FileStatus::kNotRegular: return "kNotRegular";
    case FileStatus::kExists: return "kExists";
  }
  return "?";
}

#define CHECK_STATUS(call, want) \
  do { \
    const FileStatus got_ = (call); \
    CHECK(got_ == (want), \
          std::string(#call) + " gave " + Name(got_) + ", expected " + Name(want)); \
  } while (0)

// Writes a plain file through the system directly, not the functions checked.
void WriteBytes(const char* path, const std::vector<uint8_t>& bytes) {
  const HANDLE h =
      ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD put = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                  put == bytes.size();
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  CHECK(ok, std::string("writing ") + path);
}

// The file's bytes as another reader sees them; empty when it cannot read.
std::vector<uint8_t> ReadBytes(const char* path) {
  std::vector<uint8_t> bytes;
  const HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  uint8_t chunk[4096];
  DWORD got = 0;
  while (::ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  ::CloseHandle(h);
  return bytes;
}

int64_t LengthOf(const File& file) {
  int64_t length = -1;
  return FileLength(file, length) ? length : -1;
}

void CreateAndOpenOutcomes() {
  WriteBytes("plain", {1, 2, 3});
  struct PathCase {
    const char* path;
    FileStatus create;
    FileStatus open;
  };
  const PathCase cases[] = {
      {"none\\x", FileStatus::kNotFound, FileStatus::kNotFound},
      {"plain\\x", FileStatus::kNotFound, FileStatus::kNotFound},
      {".", FileStatus::kFailed, FileStatus::kFailed},
      {"", FileStatus::kNotFound, FileStatus::kNotFound},
      {"bad\"name", FileStatus::kFailed, FileStatus::kFailed},
  };
  for (const PathCase& c : cases) {
    File file;
    CHECK_STATUS(FileCreate(c.path, file), c.create);
    CHECK(!file.IsOpen(), std::string("a failed create left a handle: ") + c.path);
    FileClose(file);
    CHECK_STATUS(FileOpen(c.path, file), c.open);
    CHECK(!file.IsOpen(), std::string("a failed open left a handle: ") + c.path);
    FileClose(file);
  }
  File file;
  CHECK_STATUS(FileOpen("missing", file), FileStatus::kNotFound);
  CHECK(::GetFileAttributesA("missing") == INVALID_FILE_ATTRIBUTES, "open created a file");
  CHECK(::GetFileAttributesA("none") == INVALID_FILE_ATTRIBUTES, "create made a folder");

  // A read-only file can be read but neither opened as an index nor emptied.
  // Wine run by root grants write access to it all the same (root passes
  // every permission check), and then there is no refusal to report.
  const std::vector<uint8_t> contents(3000, 'r');
  WriteBytes("readonly", contents);
  CHECK(::SetFileAttributesA("readonly", FILE_ATTRIBUTE_READONLY), "making readonly");
  const HANDLE probe = ::CreateFileA("readonly", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    CHECK_STATUS(FileOpen("readonly", file), FileStatus::kFailed);
    FileClose(file);
    CHECK_STATUS(FileCreate("readonly", file), FileStatus::kFailed);
    FileClose(file);
    CHECK(ReadBytes("readonly") == contents, "a read-only file was changed");
  } else {
    ::CloseHandle(probe);
    std::printf("read-only files are writable here (Wine run by root): not checked\n");
  }
  CHECK_STATUS(FileOpenForReading("readonly", file), FileStatus::kOk);
  FileClose(file);
  ::SetFileAttributesA("readonly", FILE_ATTRIBUTE_NORMAL);
}

void CreateEmptiesAnExistingFile() {
  WriteBytes("a", std::vector<uint8_t>(5000, 'x'));
  File file;
  CHECK_STATUS(FileCreate("a", file), FileStatus::kOk);
  CHECK(LengthOf(file) == 0, "create did not empty the file");
  CHECK(FileClose(file), "close");
  CHECK(ReadBytes("a").empty(), "the emptied file has bytes");
}

void PositionedReadsAndWrites() {
  File file;
  CHECK_STATUS(FileCreate("a", file), FileStatus::kOk);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  // A write past the end extends the file; the gap reads as zero bytes.
  CHECK(FileWriteAt(file, 2048, bytes.data(), bytes.size()), "write past the end");
  CHECK(FileWriteAt(file, 0, bytes.data(), 4), "write at 0");
  CHECK(LengthOf(file) == 2056, "length after writes");
  std::vector<uint8_t> got(8, 0xEE);
  CHECK(FileReadAt(file, 2048, got.data(), got.size()) && got == bytes, "read back at 2048");
  CHECK(FileReadAt(file, 1, got.data(), 5) && got == (std::vector<uint8_t>{2, 3, 4, 0, 0, 6, 7, 8}),
        "read across the gap");

  struct Failing {
    const char* name;
    int64_t offset;
    size_t n;
  };
  const Failing reads[] = {
      {"read past the end", 4000, 8},
      {"read at the end", 2056, 1},
      {"read running over the end", 2050, 8},
      {"read at a negative offset", -1, 1},
  };
  for (const Failing& r : reads) {
    std::vector<uint8_t> buffer(8, 0);
    CHECK(!FileReadAt(file, r.offset, buffer.data(), r.n), std::string(r.name) + " succeeded");
  }
  CHECK(!FileWriteAt(file, -1024, bytes.data(), bytes.size()), "write at a negative offset");
  CHECK(LengthOf(file) == 2056, "a failed transfer changed the length");

  // A read-only handle reads but does not write or change the length.
  File reader;
  CHECK_STATUS(FileOpenForReading("a", reader), FileStatus::kOk);
  uint8_t byte = 0;
  CHECK(FileReadAt(reader, 0, &byte, 1) && byte == 1, "read through the read-only handle");
  CHECK(!FileWriteAt(reader, 0, &byte, 1), "a read-only handle wrote");
  CHECK(!FileSetLength(reader, 0), "a read-only handle cut the file");
  FileClose(reader);
  CHECK(FileClose(file), "close");
  CHECK(ReadBytes("a").size() == 2056, "bytes in the file");

  // Closed handles transfer nothing.
  CHECK(!FileReadAt(file, 0, &byte, 1) && !FileWriteAt(file, 0, &byte, 1), "closed handle");
  CHECK(FileClose(file) && !file.IsOpen(), "second close");
}

void SetLengthCutsAndExtends() {
  File file;
  CHECK_STATUS(FileCreate("a", file), FileStatus::kOk);
  const std::vector<uint8_t> block(1024, 0x5A);
  CHECK(FileWriteAt(file, 0, block.data(), block.size()) &&
            FileWriteAt(file, 1024, block.data(), block.size()),
        "two blocks");
  CHECK(FileSetLength(file, 1024) && LengthOf(file) == 1024, "cut to one block");
  CHECK(FileSetLength(file, 3072) && LengthOf(file) == 3072, "extend to three blocks");
  std::vector<uint8_t> got(2048, 0xEE);
  CHECK(FileReadAt(file, 1024, got.data(), got.size()) && got == std::vector<uint8_t>(2048, 0),
        "an extension reads as zero bytes");
  CHECK(FileReadAt(file, 0, got.data(), 1024) && std::memcmp(got.data(), block.data(), 1024) == 0,
        "the kept block is intact");
  CHECK(!FileSetLength(file, -1) && LengthOf(file) == 3072, "a negative length");
  // Writing after a cut goes where it is told, not to an old end.
  CHECK(FileSetLength(file, 1024), "cut again");
  CHECK(FileWriteAt(file, 1024, block.data(), 16) && LengthOf(file) == 1040, "write after cut");
  FileClose(file);
  CHECK(ReadBytes("a").size() == 1040, "length seen by another reader");
}

// Offsets past 4 GiB need both halves of the OVERLAPPED position: a block
// of an index past 2 GiB lands where it is told, and a sparse file's gap
// reads as zero bytes. Cut back at the end, so that nothing large stays.
void OffsetsPastFourGiB() {
  File file;
  CHECK_STATUS(FileCreate("large", file), FileStatus::kOk);
  const int64_t beyond = (int64_t{5} << 30) + 3 * 1024 + 7;
  const std::vector<uint8_t> bytes = {9, 8, 7, 6, 5, 4, 3, 2};
  if (!FileWriteAt(file, beyond, bytes.data(), bytes.size())) {
    std::printf("skipped: the file system cannot hold a file past 5 GiB\n");
    FileClose(file);
    return;
  }
  CHECK(LengthOf(file) == beyond + 8, "length after a write past 5 GiB");
  std::vector<uint8_t> got(8, 0xEE);
  CHECK(FileReadAt(file, beyond, got.data(), got.size()) && got == bytes, "read back past 5 GiB");
  // The same low 32 bits, 4 GiB lower: the gap, not the bytes just written.
  CHECK(FileReadAt(file, beyond - (int64_t{1} << 32), got.data(), got.size()) &&
            got == std::vector<uint8_t>(8, 0),
        "a read 4 GiB lower found the bytes written past 5 GiB");
  CHECK(FileSetLength(file, beyond + 4) && LengthOf(file) == beyond + 4, "cut past 5 GiB");
  CHECK(!FileReadAt(file, beyond, got.data(), got.size()), "a read over the new end succeeded");
  CHECK(FileSetLength(file, 0), "cut to nothing");
  CHECK(FileClose(file), "close");
}

void IdentityTellsFilesApart() {
  WriteBytes("a", {1});
  WriteBytes("b", {1});
  File fa, fb, again;
  CHECK_STATUS(FileOpen("a", fa), FileStatus::kOk);
  CHECK_STATUS(FileOpen("b", fb), FileStatus::kOk);
  // Reading needs no exclusive access, so a held file can be inspected.
  CHECK_STATUS(FileOpenForReading(".\\A", again), FileStatus::kOk);
  FileId ia, ib, ir;
  CHECK(FileIdentity(fa, ia) && FileIdentity(fb, ib) && FileIdentity(again, ir), "identities");
  CHECK(ia == ir, "two spellings of one file differ");
  CHECK(!(ia == ib), "two files are the same");
  FileClose(fa);
  FileClose(fb);
  FileClose(again);
}

// Runs this program as "hold HOW FILE HELD RELEASE" and waits until it
// holds FILE. Returns its process handle, or null.
HANDLE StartHolder(const char* how, const char* path, HANDLE& held, HANDLE& release) {
  char self[MAX_PATH];
  char names[2][64];
  std::snprintf(names[0], sizeof names[0], "karvo-file-check-held-%lu", ::GetCurrentProcessId());
  std::snprintf(names[1], sizeof names[1], "karvo-file-check-release-%lu", ::GetCurrentProcessId());
  held = ::CreateEventA(nullptr, TRUE, FALSE, names[0]);
  release = ::CreateEventA(nullptr, TRUE, FALSE, names[1]);
  if (!held || !release || ::GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return nullptr;
  std::string command =
      std::string("\"") + self + "\" hold " + how + " " + path + " " + names[0] + " " + names[1];
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return nullptr;
  ::CloseHandle(process.hThread);
  const HANDLE waits[2] = {held, process.hProcess};
  if (::WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hProcess);
    return nullptr;
  }
  return process.hProcess;
}

bool FinishHolder(HANDLE process, HANDLE held, HANDLE release) {
  ::SetEvent(release);
  DWORD code = 1;
  const bool ended = ::WaitForSingleObject(process, 60000) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(process, &code) && code == 0;
  ::CloseHandle(process);
  ::CloseHandle(held);
  ::CloseHandle(release);
  return ended;
}

// The ways a file is opened by the checks below: as an index (FileOpen),
// for reading as an index (FileOpenShared), or for sharing, writable or not.
enum class Opening : uint8_t { kIndex, kIndexReader, kSharingWriter, kSharingReader };

FileStatus OpenAs(Opening how, const char* path, File& out) {
  switch (how) {
    case Opening::kIndex: return FileOpen(path, out);
    case Opening::kIndexReader: return FileOpenShared(path, out);
    case Opening::kSharingWriter: return FileOpenForSharing(path, true, out);
    case Opening::kSharingReader: return FileOpenForSharing(path, false, out);
  }
  return FileStatus::kFailed;
}

const char* const kOpeningNames[] = {"index", "index-reader", "sharing-writer", "sharing-reader"};

// HOW is one of kOpeningNames, or "locks": open for sharing, writable, and
// hold kReserved exclusive and kShared shared, as a writer staging a change
// while it still reads.
int Hold(const char* how, const char* path, const char* heldName, const char* releaseName) {
  File file;
  if (std::strcmp(how, "locks") == 0) {
    if (FileOpenForSharing(path, true, file) != FileStatus::kOk ||
        SetShareLock(file, ShareLock::kReserved, LockMode::kExclusive) != FileStatus::kOk ||
        SetShareLock(file, ShareLock::kShared, LockMode::kShared) != FileStatus::kOk)
      return 1;
  } else {
    size_t kind = 0;
    while (kind < 4 && std::strcmp(how, kOpeningNames[kind]) != 0) ++kind;
    if (kind == 4 || OpenAs(static_cast<Opening>(kind), path, file) != FileStatus::kOk) return 1;
  }
  const HANDLE held = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, heldName);
  const HANDLE release = ::OpenEventA(SYNCHRONIZE, FALSE, releaseName);
  if (!held || !release || !::SetEvent(held)) return 1;
  if (::WaitForSingleObject(release, 60000) != WAIT_OBJECT_0) return 1;
  return FileClose(file) ? 0 : 1;
}

// While one handle holds a file, a second one, in this process or another,
// can neither open it as an index, empty it nor write it; it can read it.
// Once released, it can be emptied.
void HeldFileIsKeptFromOtherHandles() {
  const std::vector<uint8_t> contents(3000, 'x');
  for (const bool otherProcess : {false, true}) {
    const std::string who = otherProcess ? " (held by another process)" : " (held here)";
    WriteBytes("held", contents);
    File held;
    HANDLE process = nullptr, heldEvent = nullptr, release = nullptr;
    if (otherProcess) {
      process = StartHolder("index", "held", heldEvent, release);
      CHECK(process != nullptr, "the holding process did not start" + who);
      if (!process) return;
    } else {
      CHECK_STATUS(FileOpen("held", held), FileStatus::kOk);
    }

    File second;
    CHECK_STATUS(FileOpen("held", second), FileStatus::kLocked);
    CHECK_STATUS(FileCreate("held", second), FileStatus::kLocked);
    CHECK(!second.IsOpen(), "a refused open left a handle" + who);
    const HANDLE writer = ::CreateFileA("held", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(writer == INVALID_HANDLE_VALUE, "a plain writer opened the held file" + who);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    CHECK(!::DeleteFileA("held"), "the held file was deleted" + who);
    CHECK(ReadBytes("held") == contents, "a held file was changed" + who);

    if (otherProcess)
      CHECK(FinishHolder(process, heldEvent, release), "the holding process failed");
    else
      FileClose(held);
    CHECK_STATUS(FileCreate("held", second), FileStatus::kOk);
    CHECK(LengthOf(second) == 0, "the released file was not emptied" + who);
    FileClose(second);
  }
}

// Ends a holder without letting it close anything, as a crash would, and
// waits until it is gone.
void KillHolder(HANDLE process, HANDLE held, HANDLE release) {
  ::TerminateProcess(process, 9);
  ::WaitForSingleObject(process, 60000);
  ::CloseHandle(process);
  ::CloseHandle(held);
  ::CloseHandle(release);
}

// Which opens of a file may stand beside each other: a sharing open beside
// any other sharing open, an index reader beside other index readers, an
// index writer (or a create) beside nothing. The same whether the first
// open is this process's or another's, and a refused create empties nothing.
void SharingAndIndexOpensExcludeEachOther() {
  constexpr FileStatus ok = FileStatus::kOk, locked = FileStatus::kLocked;
  struct OpenCase {
    Opening held;
    FileStatus index, indexReader, sharingWriter, sharingReader, create;
  };
  const OpenCase cases[] = {
      {Opening::kIndex, locked, locked, locked, locked, locked},
      {Opening::kIndexReader, locked, ok, locked, locked, locked},
      {Opening::kSharingWriter, locked, locked, ok, ok, locked},
      {Opening::kSharingReader, locked, locked, ok, ok, locked},
  };
  const std::vector<uint8_t> contents(2048, 's');
  for (const bool otherProcess : {false, true}) {
    for (const OpenCase& c : cases) {
      const std::string who = std::string(" beside ") + kOpeningNames[static_cast<size_t>(c.held)] +
                              (otherProcess ? " of another process" : " of this process");
      WriteBytes("shared", contents);
      File held;
      HANDLE process = nullptr, heldEvent = nullptr, release = nullptr;
      if (otherProcess) {
        process =
            StartHolder(kOpeningNames[static_cast<size_t>(c.held)], "shared", heldEvent, release);
        CHECK(process != nullptr, "the holding process did not start" + who);
        if (!process) continue;
      } else {
        CHECK_STATUS(OpenAs(c.held, "shared", held), FileStatus::kOk);
      }
      const FileStatus expected[] = {c.index, c.indexReader, c.sharingWriter, c.sharingReader};
      for (size_t kind = 0; kind < 4; ++kind) {
        File second;
        const FileStatus got = OpenAs(static_cast<Opening>(kind), "shared", second);
        CHECK(got == expected[kind], std::string("opening as ") + kOpeningNames[kind] + who +
                                         " gave " + Name(got) + ", expected " +
                                         Name(expected[kind]));
        CHECK(got == FileStatus::kOk || !second.IsOpen(), "a refused open left a handle" + who);
        FileClose(second);
      }
      File created;
      CHECK(FileCreate("shared", created) == c.create, "create" + who);
      FileClose(created);
      CHECK(ReadBytes("shared") == contents, "a refused create changed the file" + who);
      if (otherProcess)
        CHECK(FinishHolder(process, heldEvent, release), "the holding process failed" + who);
      else
        FileClose(held);
      // Once the first open is gone, the file is free for an index writer.
      File after;
      CHECK_STATUS(FileOpen("shared", after), FileStatus::kOk);
      FileClose(after);
    }
  }
}

// Two sharing handles' locks, in one process: shared beside shared, nothing
// beside exclusive, and the ranges apart from each other.
void ShareLocksExcludeByMode() {
  WriteBytes("locks", std::vector<uint8_t>(1024, 'l'));
  struct LockCase {
    ShareLock firstLock;
    LockMode firstMode;
    ShareLock secondLock;
    LockMode secondMode;
    FileStatus second;
  };
  constexpr LockMode sh = LockMode::kShared, ex = LockMode::kExclusive;
  constexpr FileStatus ok = FileStatus::kOk, locked = FileStatus::kLocked;
  const LockCase cases[] = {
      {ShareLock::kShared, sh, ShareLock::kShared, sh, ok},
      {ShareLock::kShared, sh, ShareLock::kShared, ex, locked},
      {ShareLock::kShared, ex, ShareLock::kShared, sh, locked},
      {ShareLock::kShared, ex, ShareLock::kShared, ex, locked},
      {ShareLock::kPending, ex, ShareLock::kPending, sh, locked},
      {ShareLock::kReserved, ex, ShareLock::kReserved, ex, locked},
      {ShareLock::kReserved, ex, ShareLock::kShared, ex, ok},
      {ShareLock::kPending, ex, ShareLock::kShared, sh, ok},
      // kOpen is held shared by every sharing open.
      {ShareLock::kOpen, sh, ShareLock::kOpen, ex, locked},
  };
  File first, second;
  CHECK_STATUS(FileOpenForSharing("locks", true, first), FileStatus::kOk);
  CHECK_STATUS(FileOpenForSharing("locks", false, second), FileStatus::kOk);
  int row = 0;
  for (const LockCase& c : cases) {
    const std::string what = "lock case " + std::to_string(row++);
    CHECK_STATUS(SetShareLock(first, c.firstLock, c.firstMode), FileStatus::kOk);
    const FileStatus got = SetShareLock(second, c.secondLock, c.secondMode);
    CHECK(got == c.second, what + " gave " + Name(got) + ", expected " + Name(c.second));
    // Letting go leaves the range free for anyone.
    for (const ShareLock lock : {c.firstLock, c.secondLock})
      if (lock != ShareLock::kOpen) {
        CHECK_STATUS(SetShareLock(first, lock, LockMode::kNone), FileStatus::kOk);
        CHECK_STATUS(SetShareLock(second, lock, LockMode::kNone), FileStatus::kOk);
      }
    if (c.firstLock != ShareLock::kOpen) {
      CHECK(SetShareLock(second, c.firstLock, ex) == ok, what + ": the range was not let go of");
      CHECK_STATUS(SetShareLock(second, c.firstLock, LockMode::kNone), FileStatus::kOk);
    } else {
      CHECK_STATUS(SetShareLock(first, ShareLock::kOpen, sh), FileStatus::kOk);
    }
  }
  FileClose(first);
  FileClose(second);

  // A file opened as an index has no share locks to set.
  File index;
  CHECK_STATUS(FileOpen("locks", index), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(index, ShareLock::kShared, sh), FileStatus::kFailed);
  FileClose(index);
}

// A change of mode keeps what the File held when the new mode cannot be
// had, and a mode set twice is held once.
void ShareLockModeChanges() {
  WriteBytes("modes", std::vector<uint8_t>(1024, 'm'));
  File a, b, c;
  CHECK_STATUS(FileOpenForSharing("modes", true, a), FileStatus::kOk);
  CHECK_STATUS(FileOpenForSharing("modes", true, b), FileStatus::kOk);
  CHECK_STATUS(FileOpenForSharing("modes", true, c), FileStatus::kOk);
  constexpr ShareLock r = ShareLock::kShared;

  // Shared to exclusive while another reader is there: refused, still shared.
  CHECK_STATUS(SetShareLock(a, r, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(b, r, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(a, r, LockMode::kExclusive), FileStatus::kLocked);
  CHECK_STATUS(SetShareLock(b, r, LockMode::kNone), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(c, r, LockMode::kExclusive), FileStatus::kLocked);
  CHECK_STATUS(SetShareLock(c, r, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(c, r, LockMode::kNone), FileStatus::kOk);

  // Alone, shared becomes exclusive, and exclusive shared again.
  CHECK_STATUS(SetShareLock(a, r, LockMode::kExclusive), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(b, r, LockMode::kShared), FileStatus::kLocked);
  CHECK_STATUS(SetShareLock(a, r, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(b, r, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(c, r, LockMode::kExclusive), FileStatus::kLocked);
  CHECK_STATUS(SetShareLock(b, r, LockMode::kNone), FileStatus::kOk);

  // Shared set twice, let go of once: nothing is left.
  CHECK_STATUS(SetShareLock(a, r, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(a, r, LockMode::kNone), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(c, r, LockMode::kExclusive), FileStatus::kOk);
  // Exclusive asked again while held: still held, by c alone.
  CHECK_STATUS(SetShareLock(c, r, LockMode::kExclusive), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(a, r, LockMode::kShared), FileStatus::kLocked);

  // A close lets go of everything the File held.
  for (const ShareLock lock : {ShareLock::kPending, ShareLock::kReserved})
    CHECK_STATUS(SetShareLock(c, lock, LockMode::kExclusive), FileStatus::kOk);
  CHECK(FileClose(c), "close");
  for (const ShareLock lock : {ShareLock::kPending, ShareLock::kReserved, ShareLock::kShared})
    CHECK_STATUS(SetShareLock(a, lock, LockMode::kExclusive), FileStatus::kOk);
  FileClose(a);
  FileClose(b);
}

// The locks lie past every block: reads, writes and changes of length
// through other handles go on while they are held exclusive, and the file
// does not grow for them.
void ShareLocksLeaveTheBlocksAlone() {
  WriteBytes("blocks", std::vector<uint8_t>(2048, 'b'));
  File writer, other;
  CHECK_STATUS(FileOpenForSharing("blocks", true, writer), FileStatus::kOk);
  CHECK_STATUS(FileOpenForSharing("blocks", true, other), FileStatus::kOk);
  for (const ShareLock lock : {ShareLock::kPending, ShareLock::kReserved, ShareLock::kShared})
    CHECK_STATUS(SetShareLock(writer, lock, LockMode::kExclusive), FileStatus::kOk);
  const std::vector<uint8_t> block(1024, 0x42);
  CHECK(FileWriteAt(other, 1024, block.data(), block.size()), "a write beside the locks");
  std::vector<uint8_t> got(1024, 0);
  CHECK(FileReadAt(writer, 1024, got.data(), got.size()) && got == block, "read back");
  CHECK(LengthOf(writer) == 2048, "the locks grew the file");
  // The file is grown and cut back (a growth that failed) past no lock.
  CHECK(FileSetLength(other, 4096) && FileSetLength(other, 2048), "a change of length");
  CHECK(LengthOf(writer) == 2048, "the length after growing and cutting");
  File inspector;
  CHECK_STATUS(FileOpenForReading("blocks", inspector), FileStatus::kOk);
  CHECK(FileReadAt(inspector, 0, got.data(), got.size()), "an inspection read");
  FileClose(inspector);
  FileClose(writer);
  FileClose(other);
}

// Another process's locks keep this one out as this process's own do, and
// a killed process holds nothing: the system lets go of its locks.
void AnotherProcessesShareLocks() {
  WriteBytes("process", std::vector<uint8_t>(1024, 'p'));
  HANDLE heldEvent = nullptr, release = nullptr;
  const HANDLE process = StartHolder("locks", "process", heldEvent, release);
  CHECK(process != nullptr, "the holding process did not start");
  if (!process) return;
  File file;
  CHECK_STATUS(FileOpenForSharing("process", true, file), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(file, ShareLock::kReserved, LockMode::kExclusive), FileStatus::kLocked);
  CHECK_STATUS(SetShareLock(file, ShareLock::kShared, LockMode::kExclusive), FileStatus::kLocked);
  CHECK_STATUS(SetShareLock(file, ShareLock::kShared, LockMode::kShared), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(file, ShareLock::kShared, LockMode::kNone), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(file, ShareLock::kPending, LockMode::kExclusive), FileStatus::kOk);
  CHECK_STATUS(SetShareLock(file, ShareLock::kPending, LockMode::kNone), FileStatus::kOk);
  KillHolder(process, heldEvent, release);

  // The system lets go of a dead process's locks, perhaps not at once.
  FileStatus reserved = FileStatus::kLocked;
  for (int tries = 0; tries < 500 && reserved == FileStatus::kLocked; ++tries) {
    reserved = SetShareLock(file, ShareLock::kReserved, LockMode::kExclusive);
    if (reserved == FileStatus::kLocked) ::Sleep(10);
  }
  CHECK(reserved == FileStatus::kOk, "a killed process still holds kReserved");
  CHECK_STATUS(SetShareLock(file, ShareLock::kShared, LockMode::kExclusive), FileStatus::kOk);
  FileClose(file);
  File index;
  CHECK_STATUS(FileOpen("process", index), FileStatus::kOk);
  FileClose(index);
}

// Opens of one kind never refuse each other, however they meet: index
// readers, or sharing readers, opening and closing in several threads at
// once (each looks for the other kind for a moment, one at a time).
void OpensOfOneKindTogether() {
  WriteBytes("together", std::vector<uint8_t>(1024, 't'));
  for (const Opening how : {Opening::kIndexReader, Opening::kSharingReader}) {
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          File file;
          if (OpenAs(how, "together", file) != FileStatus::kOk) ++refused;
          FileClose(file);
        }
      });
    for (std::thread& thread : threads) thread.join();
    CHECK(refused == 0, std::to_string(refused) + " opens as " +
                            kOpeningNames[static_cast<size_t>(how)] + " refused each other");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "hold") == 0)
    return Hold(argv[2], argv[3], argv[4], argv[5]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [hold HOW FILE HELD RELEASE]\n", argv[0]);
    return 2;
  }
  CreateAndOpenOutcomes();
  CreateEmptiesAnExistingFile();
  PositionedReadsAndWrites();
  SetLengthCutsAndExtends();
  OffsetsPastFourGiB();
  IdentityTellsFilesApart();
  HeldFileIsKeptFromOtherHandles();
  SharingAndIndexOpensExcludeEachOther();
  ShareLocksExcludeByMode();
  ShareLockModeChanges();
  ShareLocksLeaveTheBlocksAlone();
  AnotherProcessesShareLocks();
  OpensOfOneKindTogether();
  if (failures != 0) {
    std::fprintf(stderr, "%d file checks failed\n", failures);
    return 1;
  }
  std::printf("Win32 file functions: all checks passed\n");
  return 0;
}
