// A file system that fails on request (platform/file.h): it passes every
// call on to the real files, except that the n-th read or write after Arm()
// fails, once or for good, as an I/O error, a full disk or a short
// transfer. It can also log every write that reaches a file, so that a test
// can rebuild the file as it stood after any one of them. A test opens its
// indexes through it (FailingFilesInUse for the exports and the handle
// interface); every other file of the test stays a real one.
// Single-threaded: one test drives it at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace karvo::reliability {

// The failing files. Counting and logging are the same for every file
// opened through them.
platform::FileSystem& FailingFiles();

// While one lives, the exports and the handle interface create and open
// their indexes through the failing files; afterwards through the real ones.
class FailingFilesInUse {
 public:
  FailingFilesInUse();
  ~FailingFilesInUse();
  FailingFilesInUse(const FailingFilesInUse&) = delete;
  FailingFilesInUse& operator=(const FailingFilesInUse&) = delete;
};

enum class Transfer : uint8_t {
  kRead,
  kWrite,  // a positioned write, or setting the file's length
};

enum class Failure : uint8_t {
  kIoError,        // the call fails and transfers nothing (a read leaves junk)
  kDiskFull,       // the call fails and writes nothing; for good: every later
                   // write that would lengthen the file fails, rewrites work
  kShortTransfer,  // the first half of the bytes get through, then it fails
};

struct FaultPlan {
  Transfer transfer = Transfer::kWrite;
  int64_t nth = 0;  // 1-based, counted from Arm(); 0 fails nothing
  Failure failure = Failure::kIoError;
  bool forGood = false;  // the n-th and every later one fail
};

const char* Describe(Transfer t);
const char* Describe(Failure f);

// Counting starts afresh at Arm().
void Arm(const FaultPlan& plan);
void Disarm();
int64_t ReadsSinceArm();
int64_t WritesSinceArm();
// True once the planned failure has happened.
bool FaultHit();
// While paused, every call passes through and nothing is counted: for a
// test's own look at a file in the middle of a run.
void PauseFaults(bool paused);

// One write that reached a file: bytes at an offset, or a new length, or the
// file's removal.
struct LoggedWrite {
  std::string path;
  int64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool setsLength = false;
  int64_t length = 0;
  bool removes = false;
  // A flush of the file (FileSync): every write to it logged before is on
  // the disk. Changes nothing of an image.
  bool syncs = false;
};

// Logs every write that gets through (a short one with the bytes it wrote),
// until TakeWriteLog().
void StartWriteLog();
std::vector<LoggedWrite> TakeWriteLog();
// Applies one logged write to a file image (a removal empties it).
void ApplyWrite(const LoggedWrite& write, std::vector<uint8_t>& image);

}  // namespace karvo::reliability
