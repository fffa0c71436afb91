/*
 * Changes index files on disk, and swaps an open descriptor, with plain POSIX calls. The typed
 * patches split a value into little-endian bytes and end in PatchBytes, which opens and closes the
 * file anew for each call. Failed patches and swaps throw, while SetFileLength returns false.
 */
#include "support/file_damage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace karvo::testing {

void PatchBytes(const std::string& file, int64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file + " to patch it");
  // A short write is not resumed: it throws below like a failed one, and the bytes already put
  // stay.
  const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), offset);
  ::close(fd);
  if (put != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot patch " + file);
}

void PatchU8(const std::string& file, int64_t offset, uint8_t value) {
  PatchBytes(file, offset, {value});
}

void PatchU16(const std::string& file, int64_t offset, uint16_t value) {
  PatchBytes(file, offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

void PatchI32(const std::string& file, int64_t offset, int32_t value) {
  // Unsigned, so that the shifts work on the bit pattern: -2 is written as fe ff ff ff.
  const auto v = static_cast<uint32_t>(value);
  PatchBytes(file, offset,
             {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)});
}

void PatchI32(const std::string& file, int32_t block, size_t offset, int32_t value) {
  // Block 3, offset 5 is byte 2 * 1024 + 5 = 2053; widening first keeps blocks past 2 GiB from
  // overflowing.
  PatchI32(file, (int64_t{block} - 1) * 1024 + static_cast<int64_t>(offset), value);
}

void PatchByte(const std::string& file, int32_t block, size_t offset, uint8_t value) {
  PatchU8(file, (int64_t{block} - 1) * 1024 + static_cast<int64_t>(offset), value);
}

bool SetFileLength(const std::string& file, int64_t length) {
  return ::truncate(file.c_str(), static_cast<off_t>(length)) == 0;
}

std::string PlaceRootAtBlock(const std::string& file, int32_t root) {
  const int64_t length = int64_t{root} * 1024;
  if (!SetFileLength(file, length))
    return "the file system cannot hold a file of " + std::to_string(length) + " bytes";
  struct stat st {};
  // st_blocks counts 512-byte units, so more than 1 MiB allocated means the gap took real disk
  // space.
  if (::stat(file.c_str(), &st) != 0 || int64_t{st.st_blocks} * 512 > (int64_t{1} << 20)) {
    (void)SetFileLength(file, 1024);
    return "the file system does not keep a file's gaps as holes";
  }
  // Block `root` is now zero bytes: an empty leaf.
  PatchI32(file, 8, root);
  PatchI32(file, 12, root + 1);
  return "";
}

void ReopenDescriptor(int fd, const std::string& file, int flags) {
  const int fresh = ::open(file.c_str(), flags | O_CLOEXEC);
  if (fresh < 0) throw std::runtime_error("cannot reopen " + file);
  // dup2 keeps the number fd, so its holder carries on with the new open file, which outlives
  // closing fresh.
  const int rc = ::dup2(fresh, fd);
  ::close(fresh);
  if (rc != fd) throw std::runtime_error("cannot swap the descriptor of " + file);
}

}  // namespace karvo::testing
