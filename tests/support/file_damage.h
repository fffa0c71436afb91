// Helpers for tests that damage index files or make their I/O fail: bytes
// patched at named offsets of a file on disk (past any handle the library
// holds), and a descriptor swapped under the library so that its reads or
// writes fail as they would on a failing disk. POSIX only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace karvo::testing {

// Overwrites bytes of a file in place, from `offset` on; the file is not
// truncated and grows only when the bytes reach past its end.
void PatchBytes(const std::string& file, int64_t offset, const std::vector<uint8_t>& bytes);
void PatchU8(const std::string& file, int64_t offset, uint8_t value);
void PatchU16(const std::string& file, int64_t offset, uint16_t value);
void PatchI32(const std::string& file, int64_t offset, int32_t value);
// The same at an offset inside block `block` (from 1).
void PatchI32(const std::string& file, int32_t block, size_t offset, int32_t value);
void PatchByte(const std::string& file, int32_t block, size_t offset, uint8_t value);

// Sets the length of a file (cuts it, or extends it with a hole of zeros).
// False when the file system refuses.
bool SetFileLength(const std::string& file, int64_t length);

// Turns a new, empty index into one whose only node is its empty root at
// block `root`, the last block of the file, with nextNewNode root + 1:
// blocks 2 to root - 1 are a hole never written, so an index far past 2 GiB
// costs next to no disk. "" when done; otherwise why the file system cannot
// hold it (no file that long, or no holes), for a test to skip with, and
// the file is left as it was.
std::string PlaceRootAtBlock(const std::string& file, int32_t root);

// Makes descriptor `fd` refer to `file` opened afresh with `flags`: O_RDONLY
// makes every later write through fd fail, O_WRONLY every read, O_RDWR
// restores both. The lock the old descriptor held goes with it.
void ReopenDescriptor(int fd, const std::string& file, int flags);

}  // namespace karvo::testing
