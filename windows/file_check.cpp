// The Win32 file functions, checked on Windows itself (the GoogleTest suite
// checks the POSIX ones): create and open outcomes, positioned reads and
// writes that report every short transfer, setting a file's length, file
// identity, and the share mode that keeps a second handle or process from
// writing, opening or emptying a held file. Runs in the current directory:
//   karvo_file_check             all checks
//   karvo_file_check hold FILE HELD RELEASE
//                                (used by the checks) holds FILE open as an
//                                index, sets the event HELD, waits for the
//                                event RELEASE, closes FILE
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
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
using karvo::platform::FileReadAt;
using karvo::platform::FileSetLength;
using karvo::platform::FileStatus;
using karvo::platform::FileWriteAt;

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

// Runs this program as "hold FILE HELD RELEASE" and waits until it holds
// FILE. Returns its process handle, or null.
HANDLE StartHolder(const char* path, HANDLE& held, HANDLE& release) {
  char self[MAX_PATH];
  char names[2][64];
  std::snprintf(names[0], sizeof names[0], "karvo-file-check-held-%lu", ::GetCurrentProcessId());
  std::snprintf(names[1], sizeof names[1], "karvo-file-check-release-%lu", ::GetCurrentProcessId());
  held = ::CreateEventA(nullptr, TRUE, FALSE, names[0]);
  release = ::CreateEventA(nullptr, TRUE, FALSE, names[1]);
  if (!held || !release || ::GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return nullptr;
  std::string command =
      std::string("\"") + self + "\" hold " + path + " " + names[0] + " " + names[1];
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

int Hold(const char* path, const char* heldName, const char* releaseName) {
  File file;
  if (FileOpen(path, file) != FileStatus::kOk) return 1;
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
      process = StartHolder("held", heldEvent, release);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3], argv[4]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [hold FILE HELD RELEASE]\n", argv[0]);
    return 2;
  }
  CreateAndOpenOutcomes();
  CreateEmptiesAnExistingFile();
  PositionedReadsAndWrites();
  SetLengthCutsAndExtends();
  OffsetsPastFourGiB();
  IdentityTellsFilesApart();
  HeldFileIsKeptFromOtherHandles();
  if (failures != 0) {
    std::fprintf(stderr, "%d file checks failed\n", failures);
    return 1;
  }
  std::printf("Win32 file functions: all checks passed\n");
  return 0;
}
