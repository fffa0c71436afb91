// Files in memory, a file system (platform/file.h) that the fuzz targets
// open their indexes through: files are bytes in a map from name to
// contents, any number of them, and an open handle is an index into a
// table. Creating, opening (with the exclusive hold of the real files: a
// second Create or Open of a held file is refused as kLocked), measuring,
// positioned reads and writes, setting the length and closing behave as
// they do on a POSIX file system, with no system call. One planned read or
// write of one file can fail, as the failing files of the reliability tests
// do it.
// Single-threaded: one fuzz input runs at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "reliability/failing_file.h"

namespace karvo::memory_files {

// A file may not grow past this: a write or length beyond it fails as on a
// full disk, so that no input can make the process run out of memory.
inline constexpr int64_t kMaxFileLength = int64_t{64} << 20;

// The files in memory, to open through (api::UseFiles for the exports and
// the handle interface).
platform::FileSystem& Files();

// Forgets every file and every handle, and disarms the failure.
void Reset();
// Sets a file's contents, creating it when needed. REQUIRES: not open.
void PutFile(const std::string& name, const std::vector<uint8_t>& bytes);
// The contents of a file; empty when there is none.
std::vector<uint8_t> FileBytes(const std::string& name);
// The same without a copy, valid until the next change of any file.
const std::vector<uint8_t>& Contents(const std::string& name);
// The length of a file, -1 when there is none: what OpenForReading and
// Length give, without a handle (reliability::SizeProbe).
int64_t Length(const std::string& name);
// Handles not yet closed.
int OpenHandles();

// The n-th read or write (setting the length counts as a write) of the file
// `name`, counted from this call, fails; transfers of other files never do.
// Failures are those of the failing file layer (reliability/failing_file.h).
void Arm(const std::string& name, const reliability::FaultPlan& plan);
void Disarm();
// True once the planned failure has happened.
bool FaultHit();

}  // namespace karvo::memory_files
