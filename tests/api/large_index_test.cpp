// Indexes whose blocks lie past 2 GiB, past 4 GiB and at the last block a
// file can have, on sparse files: each starts as an empty root at a high
// block (the blocks below it a hole), so a few adds reach the boundary.
// Key length 200 gives order 2: a node holds four entries, and the fifth
// splits it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "storage/format.h"
#include "support/file_damage.h"
#include "support/test_support.h"

namespace {

using karvo::storage::kMaxBlockNumber;
using karvo::testing::PlaceRootAtBlock;
using karvo::testing::TempDir;

constexpr int kKeyLength = 200;

std::string KeyOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

int64_t LengthOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int64_t length = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  if (fd >= 0) ::close(fd);
  return length;
}

// The header and every byte from `from` to the end: all a sparse index
// holds besides its hole.
std::vector<uint8_t> WrittenBytes(const std::string& path, int64_t from) {
  const int64_t length = LengthOf(path);
  std::vector<uint8_t> bytes(static_cast<size_t>(1024 + length - from));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, bytes.data(), 1024, 0), 1024);
  EXPECT_EQ(::pread(fd, bytes.data() + 1024, bytes.size() - 1024, from),
            static_cast<ssize_t>(bytes.size() - 1024));
  ::close(fd);
  return bytes;
}

KarvoStatus Add(KarvoIndex* ix, int i) {
  const std::string key = KeyOf(i);
  return karvo_add(ix, key.data(), key.size(), i);
}

int32_t Find(KarvoIndex* ix, int i) {
  const std::string key = KeyOf(i);
  int32_t record = -1;
  const KarvoStatus found = karvo_find(ix, key.data(), key.size(), &record);
  return found == KARVO_OK ? record : (found == KARVO_NOT_FOUND ? -1 : found);
}

KarvoStatus Delete(KarvoIndex* ix, int i) {
  const std::string key = KeyOf(i);
  return karvo_delete(ix, key.data(), key.size(), i);
}

class LargeIndex : public ::testing::Test {
 protected:
  // A new index whose only node is its empty root at block `root`; false
  // (with the test skipped) when the file system has no such sparse files.
  bool MakeIndex(int32_t root) {
    path_ = dir_.File("large.idx");
    EXPECT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
    reason_ = PlaceRootAtBlock(path_, root);
    return reason_.empty();
  }
  KarvoIndex* Open(unsigned flags = 0) {
    KarvoIndex* ix = nullptr;
    EXPECT_EQ(karvo_open(path_.c_str(), flags, 0, &ix), KARVO_OK);
    return ix;
  }

  TempDir dir_;
  std::string path_;
  std::string reason_;
};

struct Boundary {
  const char* name;
  int64_t crossed;  // the offset the file grows past
  int32_t root;     // the empty root's block, a few blocks below it
};

TEST_F(LargeIndex, AddsCrossTheBoundaryAndEveryEntryIsFoundAgain) {
  const Boundary cases[] = {
      {"2 GiB", int64_t{2} << 30, 2'097'150},
      {"4 GiB", int64_t{4} << 30, 4'194'302},
  };
  constexpr int kEntries = 60;
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.name);
    if (!MakeIndex(c.root)) GTEST_SKIP() << reason_;
    KarvoIndex* ix = Open();
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(Add(ix, i), KARVO_OK) << KeyOf(i);
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(Find(ix, i), i) << KeyOf(i);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_GT(LengthOf(path_), c.crossed);

    // Read back by another open, through the exports, which see the same
    // entries in the same order.
    ix = Open(KARVO_OPEN_READ_ONLY);
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(Find(ix, i), i) << KeyOf(i);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    std::vector<char> key(kKeyLength + 1, 0);
    int32_t record = BTGETFIRSTKEY(key.data());
    for (int i = 0; i < kEntries; ++i, record = BTGETNEXTINDEX(key.data())) ASSERT_EQ(record, i);
    EXPECT_EQ(record, -1);
    BTCLOSEINDEX();

    // Sound but for the hole, which no node or free block accounts for.
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path_);
    ASSERT_EQ(report.findings.size(), 1u) << report.findings.front();
    EXPECT_EQ(report.findings.front(), "blocks 2 to " + std::to_string(c.root - 1) +
                                           " are neither in the tree nor on the free chain (lost)");
    EXPECT_EQ(report.entries, kEntries);
  }
}

// The root starts two blocks below the last one a file can have; its first
// split takes both, and from then on only blocks freed by deletions remain.
TEST_F(LargeIndex, AtTheLastBlockAnAddNeedingANewOneIsFullAndChangesNothing) {
  const int32_t root = kMaxBlockNumber - 2;
  if (!MakeIndex(root)) GTEST_SKIP() << reason_;
  const int64_t written = (int64_t{root} - 1) * 1024;
  KarvoIndex* ix = Open();
  // A split root: leaves k0000 k0001 and k0003 to k0006, k0002 above them.
  for (int i = 0; i <= 6; ++i) ASSERT_EQ(Add(ix, i), KARVO_OK) << KeyOf(i);
  EXPECT_EQ(LengthOf(path_), int64_t{kMaxBlockNumber} * 1024);

  // k0007 would split the full right leaf: no block is left for the half.
  const std::vector<uint8_t> before = WrittenBytes(path_, written);
  EXPECT_EQ(Add(ix, 7), KARVO_ERR_FULL);
  EXPECT_STREQ(karvo_status_message(KARVO_ERR_FULL), "the index is full");
  EXPECT_EQ(WrittenBytes(path_, written), before) << "a refused add wrote to the file";
  EXPECT_EQ(LengthOf(path_), int64_t{kMaxBlockNumber} * 1024);
  // The index goes on: what it holds is found, and adds that need no new
  // block are taken.
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(Find(ix, i), i) << KeyOf(i);
  EXPECT_EQ(Find(ix, 7), -1);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);

  // The exports refuse it the same way, with the reason as their last error.
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  const std::vector<uint8_t> closed = WrittenBytes(path_, written);
  EXPECT_EQ(BTADDKEY(KeyOf(7).c_str(), 7), KARVO_FALSE);
  EXPECT_EQ(karvo_last_error(), KARVO_ERR_FULL);
  EXPECT_EQ(BTFINDKEY(KeyOf(3).c_str()), 3);
  EXPECT_EQ(karvo_last_error(), KARVO_OK);
  BTCLOSEINDEX();
  EXPECT_EQ(WrittenBytes(path_, written), closed);

  // Deletions that merge the two leaves give back two blocks (the emptied
  // root and the absorbed leaf), and a split takes them again.
  ix = Open();
  for (int i : {6, 5, 4}) ASSERT_EQ(Delete(ix, i), KARVO_OK) << KeyOf(i);
  for (int i = 4; i <= 6; ++i) ASSERT_EQ(Add(ix, i), KARVO_OK) << KeyOf(i);
  EXPECT_EQ(Add(ix, 7), KARVO_ERR_FULL);
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(Find(ix, i), i) << KeyOf(i);
  int64_t entries = 0;
  ASSERT_EQ(karvo_info(ix, nullptr, nullptr, &entries), KARVO_OK);
  EXPECT_EQ(entries, 7);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(LengthOf(path_), int64_t{kMaxBlockNumber} * 1024);
}

// Full only when the file really holds the last block: a header that says
// so of a short file is damage, as any nextNewNode that is not the first
// block past the end is.
TEST_F(LargeIndex, AHeaderClaimingTheLastBlockOfAShortFileIsDamageNotFull) {
  path_ = dir_.File("short.idx");
  ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
  KarvoIndex* ix = Open();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Add(ix, i), KARVO_OK);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  karvo::testing::PatchI32(path_, 12, kMaxBlockNumber + 1);
  ix = Open();
  EXPECT_EQ(Add(ix, 4), KARVO_ERR_DAMAGED);
  EXPECT_EQ(Find(ix, 3), 3);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
}

}  // namespace
