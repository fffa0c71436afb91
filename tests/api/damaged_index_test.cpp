// What the exports do with a damaged index file and with reads and writes
// that fail: every call ends with its failure result, nothing more is
// written, and after a failed write the index takes no change until it is
// opened again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/index_state.h"
#include "btree/verify.h"
#include "karvo.h"
#include "support/file_damage.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

using karvo::api::State;
using karvo::testing::BlockOf;
using karvo::testing::FileSize;
using karvo::testing::I32At;
using karvo::testing::PatchI32;
using karvo::testing::PatchU8;
using karvo::testing::ReadBytes;

constexpr int kKeyLength = 10;
// Distance in bytes from one child number in a node to the next. A node starts with a count byte,
// so 56 entries and the last child take 1 + 56 * 18 + 4 = 1013 of its 1024 bytes; 57 entries no
// longer fit.
constexpr int kEntryLength = kKeyLength + 8;

// Zero padding keeps byte order equal to number order: Key(5) is "k0005" and sorts before
// Key(100), "k0100".
std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

void ExpectSound(const std::string& file) {
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(file);
  // findings.front() is evaluated only when the check fails, so the list is not touched while the
  // report is ok.
  EXPECT_TRUE(report.ok()) << report.findings.front();
}

// Every export that reads the tree, each expected to fail.
void ExpectEveryExportFails() {
  // SetUp stored Key(100) with record 200, so neither the find nor the delete can fail merely
  // because the entry is missing.
  EXPECT_EQ(BTFINDKEY(Key(100).c_str()), -1);
  EXPECT_EQ(BTADDKEY(Key(100).c_str(), 1), KARVO_FALSE);
  EXPECT_EQ(BTDELETEKEY(Key(100).c_str(), 200), KARVO_FALSE);
  const std::function<int32_t(char*)> moves[] = {
      [](char* k) { return BTGETFIRSTKEY(k); },
      [](char* k) { return BTGETLASTKEY(k); },
      [](char* k) { return BTGETNEXTINDEX(k); },
      [](char* k) { return BTGETPREVIOUSINDEX(k); },
      [](char* k) { return BTGETNEXTKEY(Key(100).c_str(), k); },
      [](char* k) { return BTGETPREVIOUSKEY(Key(100).c_str(), k); },
  };
  for (const auto& move : moves) {
    const karvo::testing::KeyOutput landing = karvo::testing::CallWithKeyBuffer(move);
    EXPECT_EQ(landing.result, -1);
    EXPECT_EQ(landing.written, std::string(1, '\0'));
  }
}

// Builds one index of 200 entries, k0000/100 to k0199/299, and notes where its root lies, so that
// a test can damage a copy at known places or disturb the descriptor under the open index.
class DamagedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sound_ = dir_.File("sound.idx");
    ASSERT_EQ(BTCREATE(sound_.c_str(), kKeyLength, 0), KARVO_TRUE);
    ASSERT_EQ(BTOPENINDEX(sound_.c_str()), KARVO_TRUE);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(BTADDKEY(Key(i).c_str(), 100 + i), KARVO_TRUE);
    BTCLOSEINDEX();
    // Blocks count from 1, block b starting at byte (b - 1) * 1024. Block 1 is the header, with
    // the root's block number at byte 8.
    const std::vector<uint8_t> header = BlockOf(sound_, 1);
    root_ = I32At(header, 8);
    rootCount_ = BlockOf(sound_, root_)[0];
    blocks_ = static_cast<int32_t>(FileSize(sound_) / 1024);
    ASSERT_GE(rootCount_, 2) << "the index should have two levels";
  }
  // The exports share one open index; one left open by a failed ASSERT would reach into the next
  // test.
  void TearDown() override { BTCLOSEINDEX(); }

 public:
  // The damage cases reach these through the fixture.
  int64_t ChildOffset(int j) const {
    // With root_ 3 and j 2 this gives 2 * 1024 + 1 + 2 * 18 = 2085.
    return int64_t{root_ - 1} * 1024 + 1 + int64_t{j} * kEntryLength;
  }
  void SetRootChildren(const std::string& file, int32_t block) const {
    // A node with n entries has n + 1 children, hence <=. All are changed, so the first, last and
    // by-key descents each meet the damage.
    for (int j = 0; j <= rootCount_; ++j) PatchI32(file, ChildOffset(j), block);
  }

  karvo::testing::TempDir dir_;
  std::string sound_;
  int32_t root_ = 0;
  int rootCount_ = 0;
  int32_t blocks_ = 0;
};

struct Damage {
  const char* name;
  std::function<void(const DamagedIndexTest&, const std::string&)> apply;
};

TEST_F(DamagedIndexTest, EveryExportFailsAndWritesNothing) {
  auto children = [](int32_t block) {
    return
        [block](const DamagedIndexTest& t, const std::string& f) { t.SetRootChildren(f, block); };
  };
  const Damage cases[] = {
      {"children at the header", children(1)},
      {"children past the format", children(2'097'153)},
      {"children two past the end",
       [](const DamagedIndexTest& t, const std::string& f) {
         // Block blocks_ + 1 would start exactly at the end of the file; this one starts a whole
         // block beyond it.
         t.SetRootChildren(f, t.blocks_ + 2);
       }},
      {"children point back to the root",
       [](const DamagedIndexTest& t, const std::string& f) { t.SetRootChildren(f, t.root_); }},
      {"children at a block cut short",
       [](const DamagedIndexTest& t, const std::string& f) {
         t.SetRootChildren(f, t.blocks_);
         // The last block keeps 924 of its 1024 bytes. A failed ASSERT here leaves only the
         // lambda, not the test.
         ASSERT_TRUE(karvo::testing::SetFileLength(f, int64_t{t.blocks_} * 1024 - 100));
       }},
      {"root count above 2 * order",
       [](const DamagedIndexTest& t, const std::string& f) {
         // One more than the 56 entries a node has room for.
         PatchU8(f, int64_t{t.root_ - 1} * 1024, 57);
       }},
      {"leaf counts above 2 * order",
       [](const DamagedIndexTest& t, const std::string& f) {
         // Starts after the header and spares the root, so the descent gets through the root and
         // fails at the leaf.
         for (int32_t b = 2; b <= t.blocks_; ++b)
           if (b != t.root_) PatchU8(f, int64_t{b - 1} * 1024, 255);
       }},
      {"root past the end",
       [](const DamagedIndexTest& t, const std::string& f) { PatchI32(f, 8, t.blocks_ + 5); }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("damaged.idx");
    // Each case starts from a fresh copy, so damages do not add up.
    std::filesystem::copy_file(sound_, file, std::filesystem::copy_options::overwrite_existing);
    c.apply(*this, file);
    const std::vector<uint8_t> bytes = ReadBytes(file);
    // Opening succeeds even with a bad root number; the damage shows only once a call walks the
    // tree.
    ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
    ExpectEveryExportFails();
    BTCLOSEINDEX();
    EXPECT_EQ(ReadBytes(file), bytes) << "a damaged file was written to";
  }
}

// A write that fails is undone; once the cause is gone the same handle takes
// changes again, without a reopen.
TEST_F(DamagedIndexTest, FailedWriteIsUndoneAndChangesGoOnOnceTheCauseIsGone) {
  ASSERT_EQ(BTOPENINDEX(sound_.c_str()), KARVO_TRUE);
  const std::vector<uint8_t> bytes = ReadBytes(sound_);
  const int fd = karvo::api::OpenIndexDescriptor();
  // The library's own descriptor becomes read-only under the same number: writes fail, reads still
  // work.
  karvo::testing::ReopenDescriptor(fd, sound_, O_RDONLY);
  EXPECT_EQ(BTADDKEY("new", 1), KARVO_FALSE);
  EXPECT_EQ(BTDELETEKEY(Key(5).c_str(), 105), KARVO_FALSE);
  EXPECT_EQ(ReadBytes(sound_), bytes);
  // Reading goes on.
  EXPECT_EQ(BTFINDKEY(Key(5).c_str()), 105);
  char key[kKeyLength];
  // "new" sorts after every "k" key, so a trace of the failed add in memory would make it the last
  // entry instead of k0199/299.
  EXPECT_EQ(BTGETLASTKEY(key), 299);
  karvo::testing::ReopenDescriptor(fd, sound_, O_RDWR);
  EXPECT_EQ(BTADDKEY("new", 1), KARVO_TRUE);
  EXPECT_EQ(BTDELETEKEY(Key(5).c_str(), 105), KARVO_TRUE);
  BTCLOSEINDEX();
  ExpectSound(sound_);
  ASSERT_EQ(BTOPENINDEX(sound_.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY("new"), 1);
  EXPECT_EQ(BTFINDKEY(Key(5).c_str()), -1);
  BTCLOSEINDEX();
}

TEST_F(DamagedIndexTest, FailedReadFailsTheCallAndNothingElse) {
  ASSERT_EQ(BTOPENINDEX(sound_.c_str()), KARVO_TRUE);
  const std::vector<uint8_t> bytes = ReadBytes(sound_);
  const int fd = karvo::api::OpenIndexDescriptor();
  karvo::testing::ReopenDescriptor(fd, sound_, O_WRONLY);
  // Nodes still held in memory could answer the calls without a read, and nothing would fail.
  karvo::storage::ForgetNodes(State().tree.store);
  ExpectEveryExportFails();
  EXPECT_EQ(ReadBytes(sound_), bytes);
  karvo::testing::ReopenDescriptor(fd, sound_, O_RDWR);
  EXPECT_EQ(BTFINDKEY(Key(150).c_str()), 250);
  EXPECT_EQ(BTADDKEY("new", 1), KARVO_TRUE);
  BTCLOSEINDEX();
  ExpectSound(sound_);
}

// The disk fills up: the file cannot grow, so a split that needs a new block
// fails. The add is refused, but no entry already in the index is lost.
TEST_F(DamagedIndexTest, FullDiskLosesNoEntry) {
  ASSERT_EQ(BTOPENINDEX(sound_.c_str()), KARVO_TRUE);
  const int64_t length = FileSize(sound_);
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process; ignored, a write past the limit fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Only the soft limit drops, to the present length: blocks can be rewritten in place but none
  // appended, and the limit can be raised again afterwards.
  limit.rlim_cur = static_cast<rlim_t>(length);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  int added = 0;
  bool refused = false;
  // k1000 and up sort after k0199, so the adds crowd into the end of the tree until a node there
  // must split.
  for (int i = 0; i < 200 && !refused; ++i) {
    if (BTADDKEY(Key(1000 + i).c_str(), 5000 + i) == KARVO_TRUE)
      ++added;
    else
      refused = true;
  }
  // Restored before any result is checked, so an early return cannot leave the rest of the process
  // with the limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_TRUE(refused) << "no add needed a new block";
  EXPECT_EQ(FileSize(sound_), length);
  BTCLOSEINDEX();

  ExpectSound(sound_);
  ASSERT_EQ(BTOPENINDEX(sound_.c_str()), KARVO_TRUE);
  // A split that fails halfway could lose the entries it was moving, so every old entry and every
  // accepted new one is looked up in the reopened file.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(BTFINDKEY(Key(i).c_str()), 100 + i) << Key(i);
  for (int i = 0; i < added; ++i) EXPECT_EQ(BTFINDKEY(Key(1000 + i).c_str()), 5000 + i);
}

}  // namespace
