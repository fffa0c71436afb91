/*
 * Times the system's primitives one after another on a single 4 MiB file, each as a loop of n
 * operations run by NsPerOp. Block 0 plays the header, written by pwrite and through a mapping of
 * the first page, while blocks 1 to 4095 play the nodes. A read or write that comes up short
 * inside a loop clears one shared flag, so the later rows are still printed and the failure shows
 * in the return value.
 */
#include "header_sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace karvo_bench {
namespace {

constexpr size_t kBlock = 1024;
constexpr size_t kHeaderFields = 42;
constexpr size_t kBlocks = 4096;  // a 4 MiB file, held by the page cache

// The body is a template parameter, so its call can be inlined; what is left of the loop's own
// cost is part of the figure. n must be above 0, since the total is divided by it.
template <typename Body>
double NsPerOp(int64_t n, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) body(i);
  const auto stop = std::chrono::steady_clock::now();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()) /
         double(n);
}

}  // namespace

bool RunHeaderSync(const std::string& dir, int64_t n) {
  const std::string path = dir + "/header.idx";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<uint8_t> block(kBlock, 0x5a);
  bool ok = true;
  // Filling the file first means that the timed writes replace existing blocks and do not extend
  // the file.
  for (size_t b = 0; b < kBlocks && ok; ++b)
    ok = ::pwrite(fd, block.data(), kBlock, off_t(b * kBlock)) == ssize_t(kBlock);
  // A failed fill is turned into MAP_FAILED too, so both failures share the cleanup below.
  void* map = ok ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map == MAP_FAILED) {
    ::close(fd);
    std::filesystem::remove_all(dir);
    return false;
  }
  auto* mapped = static_cast<uint8_t*>(map);
  uint8_t header[kHeaderFields] = {};
  uint64_t sink = 0;

  std::printf("primitive                               ns/op\n");
  const double pwriteHeader = NsPerOp(n, [&](int64_t i) {
    // One changing byte keeps the written contents from being the same in each round.
    header[22] = uint8_t(i);
    ok &= ::pwrite(fd, header, kHeaderFields, 0) == ssize_t(kHeaderFields);
  });
  std::printf("header: pwrite of 42 bytes          %9.1f\n", pwriteHeader);
  const double mappedHeader = NsPerOp(n, [&](int64_t i) {
    header[22] = uint8_t(i);
    std::memcpy(mapped, header, kHeaderFields);
  });
  std::printf("header: store into MAP_SHARED page  %9.1f\n", mappedHeader);
  // The offset skips the header: i = 0 writes block 1, i = 4094 writes block 4095, and i = 4095 is
  // back at block 1.
  const double writeBlock = NsPerOp(n, [&](int64_t i) {
    block[0] = uint8_t(i);
    ok &= ::pwrite(fd, block.data(), kBlock, off_t((1 + size_t(i) % (kBlocks - 1)) * kBlock)) ==
          ssize_t(kBlock);
  });
  std::printf("node: pwrite of 1024 bytes          %9.1f\n", writeBlock);
  // The other way to write nodes through: the whole file mapped shared,
  // its space reserved ahead (posix_fallocate), every page already dirty.
  void* whole = ok && ::posix_fallocate(fd, 0, off_t(kBlocks * kBlock)) == 0
                    ? ::mmap(nullptr, kBlocks * kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
  // Without this mapping its row is left out, but the remaining primitives are still measured.
  if (whole == MAP_FAILED) {
    ok = false;
  } else {
    auto* file = static_cast<uint8_t*>(whole);
    const double mappedBlock = NsPerOp(n, [&](int64_t i) {
      block[0] = uint8_t(i);
      std::memcpy(file + (1 + size_t(i) % (kBlocks - 1)) * kBlock, block.data(), kBlock);
    });
    std::printf("node: store into MAP_SHARED file    %9.1f\n", mappedBlock);
    ::munmap(whole, kBlocks * kBlock);
  }
  // The stride of 7919 shares no factor with 4095, so the reads reach all the node blocks in a
  // scattered order: 1, 3825, 3554 and so on.
  const double readBlock = NsPerOp(n, [&](int64_t i) {
    ok &= ::pread(fd, block.data(), kBlock,
                  off_t((1 + size_t(i * 7919) % (kBlocks - 1)) * kBlock)) == ssize_t(kBlock);
    sink += block[1];
  });
  std::printf("node: pread of 1024 bytes (cached)  %9.1f\n", readBlock);
  std::vector<uint8_t> arena(kBlocks * kBlock, 1);
  const double copyBlock = NsPerOp(n, [&](int64_t i) {
    std::memcpy(block.data(), arena.data() + (size_t(i * 7919) % kBlocks) * kBlock, kBlock);
    sink += block[1];
  });
  std::printf("node: memcpy of 1024 bytes          %9.1f\n", copyBlock);
  // Printing a bit of the sum makes the copied bytes observable, so the compiler cannot drop the
  // copies.
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink & 1));

  ::munmap(map, 4096);
  ::close(fd);
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace karvo_bench
