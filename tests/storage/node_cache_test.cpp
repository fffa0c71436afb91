#include "storage/node_cache.h"
#include "storage/block_store_internal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "api/index_state.h"
#include "btree/verify.h"
#include "karvo.h"
#include "platform/process.h"
#include "storage/block_store.h"
#include "storage/lifecycle.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace karvo::storage {
namespace {

using karvo::testing::BlockOf;
using karvo::testing::TempDir;

Block Filled(uint8_t value) {
  Block b;
  b.fill(value);
  return b;
}

TEST(NodeCache, HoldsTheLastImageOfEachBlockUntilDroppedOrCleared) {
  NodeCache c;
  EXPECT_EQ(FindCachedNode(c, 2), nullptr);
  CacheNode(c, 2, Filled(1));
  CacheNode(c, 7, Filled(2));
  CacheNode(c, 2, Filled(3));  // a later write of the same block replaces it
  ASSERT_NE(FindCachedNode(c, 2), nullptr);
  EXPECT_EQ(*FindCachedNode(c, 2), Filled(3));
  EXPECT_EQ(*FindCachedNode(c, 7), Filled(2));
  EXPECT_EQ(FindCachedNode(c, 3), nullptr);
  EXPECT_EQ(FindCachedNode(c, 0), nullptr);
  EXPECT_EQ(FindCachedNode(c, -5), nullptr);

  DropCachedNode(c, 2);
  EXPECT_EQ(FindCachedNode(c, 2), nullptr);
  CacheNode(c, 9, Filled(4));  // reuses the dropped slot
  EXPECT_EQ(*FindCachedNode(c, 9), Filled(4));
  EXPECT_EQ(*FindCachedNode(c, 7), Filled(2));

  ClearNodeCache(c);
  EXPECT_EQ(FindCachedNode(c, 7), nullptr);
  EXPECT_EQ(FindCachedNode(c, 9), nullptr);
}

// An emptied cache keeps block memory for the next one: what it held must
// never show through in another cache, or in itself once cleared.
TEST(NodeCache, MemoryKeptFromAClearedCacheHoldsNothingOfIt) {
  {
    NodeCache a;
    for (int32_t n = 2; n < 40; ++n) CacheNode(a, n, Filled(static_cast<uint8_t>(n)));
    ClearNodeCache(a);
    for (int32_t n = 2; n < 40; ++n) ASSERT_EQ(FindCachedNode(a, n), nullptr);
    CacheNode(a, 5, Filled(0xAB));
    EXPECT_EQ(*FindCachedNode(a, 5), Filled(0xAB));
  }  // a's chunk is given back here
  NodeCache b;
  for (int32_t n = 2; n < 40; ++n) ASSERT_EQ(FindCachedNode(b, n), nullptr);
  CacheNode(b, 7, Filled(0x5A));
  EXPECT_EQ(*FindCachedNode(b, 7), Filled(0x5A));
  EXPECT_EQ(FindCachedNode(b, 5), nullptr);
}

TEST(NodeCache, StaysWithinItsCapacityAndKeepsABlockInUse) {
  NodeCache c;
  SetNodeCacheCapacity(c, size_t{4} * kBlockSize);
  CacheNode(c, 2, Filled(2));
  for (int32_t n = 3; n < 200; ++n) {
    CacheNode(c, n, Filled(static_cast<uint8_t>(n)));
    // Block 2 stands for the root, loaded by every operation.
    ASSERT_NE(FindCachedNode(c, 2), nullptr) << "evicted after block " << n;
    ASSERT_LE(std::count_if(c.slotOf.begin(), c.slotOf.end(), [](uint32_t s) { return s != 0; }),
              4);
  }
  // The newest block is held, as the file holds it.
  ASSERT_NE(FindCachedNode(c, 199), nullptr);
  EXPECT_EQ(*FindCachedNode(c, 199), Filled(199));
}

// Caches take block memory from one budget for the process: one cache may
// not grow past it, another then caches nothing and still answers, and a
// cleared cache gives its memory back for the other to use.
TEST(NodeCache, CachesShareOneBudgetAndGiveBackWhatTheyHeld) {
  const size_t before = NodeCacheBytesInUse();
  SetNodeCacheBudget(before + size_t{64} * kBlockSize);
  {
    NodeCache a;
    NodeCache b;
    for (int32_t n = 2; n < 300; ++n) {
      CacheNode(a, n, Filled(static_cast<uint8_t>(n)));
      ASSERT_LE(NodeCacheBytesInUse(), NodeCacheBudget()) << "block " << n;
    }
    EXPECT_EQ(*FindCachedNode(a, 299), Filled(static_cast<uint8_t>(299)));
    CacheNode(b, 5, Filled(5));
    EXPECT_EQ(FindCachedNode(b, 5), nullptr) << "grew past the budget";
    ClearNodeCache(a);
    EXPECT_EQ(NodeCacheBytesInUse(), before);
    CacheNode(b, 5, Filled(5));
    ASSERT_NE(FindCachedNode(b, 5), nullptr);
    EXPECT_EQ(*FindCachedNode(b, 5), Filled(5));
  }
  EXPECT_EQ(NodeCacheBytesInUse(), before);
  SetNodeCacheBudget(0);
  EXPECT_EQ(NodeCacheBudget(), NodeCacheBudgetFor(platform::PhysicalMemoryBytes()));
}

TEST(NodeCache, TheDefaultBudgetIsAQuarterOfMemoryWithinBounds) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_EQ(NodeCacheBudgetFor(0), kDefaultNodeCacheBytes);
  EXPECT_EQ(NodeCacheBudgetFor(128 * kMiB), kDefaultNodeCacheBytes);
  EXPECT_EQ(NodeCacheBudgetFor(8192 * kMiB), 2048 * kMiB);
  EXPECT_EQ(NodeCacheBudgetFor(uint64_t{1} << 40), uint64_t{16} << 30);
}

// Many handles of one small index: each cache takes memory in small steps
// as its blocks come in, all of them stay within the budget, every find
// still answers, and closing the handles gives all of it back.
TEST(NodeCache, ManyHandlesStayWithinTheBudgetAndGiveItBackAtClose) {
  TempDir dir;
  const std::string path = dir.File("h.idx");
  ASSERT_EQ(karvo_create(path.c_str(), 4, 1), KARVO_OK);
  KarvoIndex* writer = nullptr;
  ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &writer), KARVO_OK);
  for (int i = 0; i < 400; ++i) {
    const std::string key = std::to_string(1000 + i);
    ASSERT_EQ(karvo_add(writer, key.data(), key.size(), i), KARVO_OK);
  }
  ASSERT_EQ(karvo_close(writer), KARVO_OK);
  const size_t blocks = static_cast<size_t>(karvo::testing::FileSize(path)) / kBlockSize;
  const size_t before = NodeCacheBytesInUse();

  struct Case {
    const char* name;
    size_t budget;  // above what is in use before; 0: the default
    int handles;
  };
  const Case cases[] = {
      {"the default budget", 0, 300},
      {"a budget of a few small steps", sizeof(Block) * 4 * 32, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(karvo_set_cache_budget(c.budget == 0 ? 0 : before + c.budget), KARVO_OK);
    std::vector<KarvoIndex*> handles(static_cast<size_t>(c.handles), nullptr);
    for (KarvoIndex*& ix : handles) {
      ASSERT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix), KARVO_OK);
      for (int i = 0; i < 400; i += 7) {
        const std::string key = std::to_string(1000 + i);
        int32_t record = -1;
        ASSERT_EQ(karvo_find(ix, key.data(), key.size(), &record), KARVO_OK);
        ASSERT_EQ(record, i);
      }
      ASSERT_LE(NodeCacheBytesInUse(), NodeCacheBudget());
    }
    // Each cache holds at most the file's blocks, rounded up to a step.
    const size_t steps = (blocks + 31) / 32;
    EXPECT_LE(NodeCacheBytesInUse() - before, handles.size() * steps * 32 * kBlockSize);
    for (KarvoIndex* ix : handles) ASSERT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(NodeCacheBytesInUse(), before);
  }
  ASSERT_EQ(karvo_set_cache_budget(0), KARVO_OK);
}

// Blocks of a file past 2 GiB have numbers in the hundreds of millions: what
// the cache keeps to find them grows with the blocks it holds, not with
// their numbers. Random caches, drops and finds over numbers clustered at
// both ends of the format (so that searches collide and drops must move
// later blocks back) find exactly what a model says is held.
TEST(NodeCache, FindsBlocksOfAnyNumberWithMemoryForTheBlocksHeld) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  NodeCache c;
  constexpr size_t kCapacity = 64;
  SetNodeCacheCapacity(c, kCapacity * kBlockSize);
  std::map<int32_t, uint8_t> written;  // every block's last image, held or evicted
  auto number = [&] {
    const auto k = static_cast<int32_t>(random() % 300);
    return k < 150 ? kFirstNodeBlock + k : kMaxBlockNumber - (k - 150);
  };
  for (int step = 0; step < 20'000; ++step) {
    const int32_t n = number();
    switch (random() % 3) {
      case 0: {
        const auto value = static_cast<uint8_t>(random());
        CacheNode(c, n, Filled(value));
        written[n] = value;
        ASSERT_NE(FindCachedNode(c, n), nullptr) << "block " << n << " just cached";
        break;
      }
      case 1:
        DropCachedNode(c, n);
        written.erase(n);
        break;
      default:
        if (const Block* b = FindCachedNode(c, n)) {
          ASSERT_TRUE(written.count(n)) << "block " << n << " found after its drop";
          ASSERT_EQ(*b, Filled(written[n])) << "block " << n << " found with another's bytes";
        }
    }
    ASSERT_LE(c.slotOf.size(), 4 * kCapacity) << "at step " << step;
  }
  size_t held = 0;
  for (const auto& [n, value] : written)
    if (const Block* b = FindCachedNode(c, n)) {
      ++held;
      EXPECT_EQ(*b, Filled(value)) << "block " << n;
    }
  // Each place in use is a block held, and each is found from its number.
  EXPECT_EQ(held, static_cast<size_t>(std::count_if(c.slotOf.begin(), c.slotOf.end(),
                                                    [](uint32_t s) { return s != 0; })));
  EXPECT_LE(held, kCapacity);
}

// A small index built through the exports: several levels of 4-byte keys.
class CachedIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("a.idx");
    ASSERT_EQ(BTCREATE(path_.c_str(), 4, 0), KARVO_TRUE);
    ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(BTADDKEY(Key(i).c_str(), i), KARVO_TRUE);
    BTCLOSEINDEX();
  }
  void TearDown() override {
    BTCLOSEINDEX();
    SetNodeCacheCapacity(Fields(api::State().tree.store).nodeCache, kDefaultNodeCacheBytes);
  }
  static std::string Key(int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%04d", (i * 7919) % 10000);
    return text;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(CachedIndex, AChangeNeverWrittenIsDroppedByTheNextLoad) {
  BlockStore s;
  ASSERT_EQ(OpenIndex(s, path_.c_str()).outcome, OpenOutcome::kOpened);
  NodeView view;
  ASSERT_TRUE(LoadNode(s, RootNode(s), view));
  const Block root = *view.bytes;
  const int32_t child = ChildAt(s, view, 0);
  ASSERT_NE(child, 0);
  NodeImage changed{view.block, *view.bytes};
  changed.image[5] ^= 0xff;  // changed in an image, never written
  ASSERT_TRUE(LoadNode(s, child, view));
  ASSERT_TRUE(LoadNode(s, RootNode(s), view));
  EXPECT_EQ(*view.bytes, root);
  EXPECT_TRUE(CloseIndex(s));
}

TEST_F(CachedIndex, AFailedWriteLeavesTheFileBytesCached) {
  BlockStore s;
  ASSERT_EQ(OpenIndex(s, path_.c_str()).outcome, OpenOutcome::kOpened);
  NodeView view;
  ASSERT_TRUE(LoadNode(s, RootNode(s), view));
  const int32_t root = view.block;
  const int32_t child = ChildAt(s, view, 0);
  // Writes through a descriptor opened for reading fail.
  platform::File writable = Fields(s).fileHandle;
  ASSERT_EQ(platform::FileOpenForReading(path_.c_str(), Fields(s).fileHandle),
            platform::FileStatus::kOk);
  NodeImage changed{root, *view.bytes};
  changed.image[5] ^= 0xff;
  EXPECT_FALSE(WriteNode(s, changed));
  ASSERT_TRUE(LoadNode(s, child, view));
  ASSERT_TRUE(LoadNode(s, root, view));
  const std::vector<uint8_t> inFile = BlockOf(path_, root);
  EXPECT_EQ(std::vector<uint8_t>(view.bytes->begin(), view.bytes->end()), inFile);
  platform::FileClose(Fields(s).fileHandle);
  Fields(s).fileHandle = writable;
  CloseIndex(s);
}

TEST_F(CachedIndex, NothingCachedFromOneFileIsTakenForAnother) {
  // A second index of the same shape, whose blocks have the same numbers.
  const std::string other = dir_.File("b.idx");
  ASSERT_EQ(BTCREATE(other.c_str(), 4, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(other.c_str()), KARVO_TRUE);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(BTADDKEY(Key(i).c_str(), 1000 + i), KARVO_TRUE);

  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(17).c_str()), 17);
  ASSERT_EQ(BTOPENINDEX(other.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(17).c_str()), 1017);
  // Re-created under the same name: an empty index.
  ASSERT_EQ(BTCREATE(other.c_str(), 4, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(other.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(17).c_str()), -1);
}

TEST_F(CachedIndex, DamageMadeWhileClosedIsSeenOnReopening) {
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(17).c_str()), 17);  // every block on the path is cached
  BTCLOSEINDEX();
  // The root's count beyond what a node can hold.
  std::vector<uint8_t> bytes = karvo::testing::ReadBytes(path_);
  const int32_t root = karvo::testing::I32At(bytes, 8);
  bytes[static_cast<size_t>(root - 1) * kBlockSize] = 0xff;
  karvo::testing::WriteBytes(path_, bytes);
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(17).c_str()), -1);
}

// The system calls this process has made, as the kernel counts them: every
// read-like call (read, pread, readv ...) and every write-like one, with the
// bytes written. Reading them costs one read, which Since() leaves out.
struct IoCounts {
  bool known = false;
  int64_t reads = 0, writes = 0, bytesWritten = 0;

  static IoCounts Now() {
    IoCounts c;
    char text[512] = {};
    const int fd = ::open("/proc/self/io", O_RDONLY);
    if (fd < 0) return c;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return c;
    auto field = [&](const char* name) -> int64_t {
      const char* at = std::strstr(text, name);
      return at ? std::strtoll(at + std::strlen(name), nullptr, 10) : -1;
    };
    c.reads = field("syscr:");
    c.writes = field("syscw:");
    c.bytesWritten = field("wchar:");
    c.known = c.reads >= 0 && c.writes >= 0 && c.bytesWritten >= 0;
    return c;
  }
  // What was done between `before` and now, less the reading of the counts.
  static IoCounts Since(const IoCounts& before) {
    const IoCounts now = Now();
    IoCounts d;
    d.known = before.known && now.known;
    d.reads = now.reads - before.reads - 1;
    d.writes = now.writes - before.writes;
    d.bytesWritten = now.bytesWritten - before.bytesWritten;
    return d;
  }
};

#define SKIP_WITHOUT_IO_COUNTS() \
  if (!IoCounts::Now().known) GTEST_SKIP() << "the system does not count a process's I/O calls"

TEST_F(CachedIndex, LookupsReadEachBlockOnceThenNothing) {
  SKIP_WITHOUT_IO_COUNTS();
  const int64_t nodeBlocks = karvo::testing::FileSize(path_) / kBlockSize - 1;
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  // Cold: every block comes from the file once, however often it is used.
  IoCounts before = IoCounts::Now();
  for (int i = 0; i < 600; ++i) ASSERT_EQ(BTFINDKEY(Key(i).c_str()), i);
  IoCounts cold = IoCounts::Since(before);
  EXPECT_GT(cold.reads, 0);
  EXPECT_LE(cold.reads, nodeBlocks);
  EXPECT_EQ(cold.writes, 0);

  // Warm: finds, misses, seeks and both scans read and write nothing.
  char out[4];
  before = IoCounts::Now();
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(BTFINDKEY(Key(i).c_str()), i);
    ASSERT_EQ(BTFINDKEY(Key(i + 5000).c_str()), -1);
    (void)BTGETNEXTKEY(Key(i).c_str(), out);
  }
  int entries = 0;
  for (int32_t r = BTGETFIRSTKEY(out); r != -1; r = BTGETNEXTINDEX(out)) ++entries;
  for (int32_t r = BTGETLASTKEY(out); r != -1; r = BTGETPREVIOUSINDEX(out)) ++entries;
  const IoCounts warm = IoCounts::Since(before);
  EXPECT_EQ(entries, 1200);
  EXPECT_EQ(warm.reads, 0);
  EXPECT_EQ(warm.writes, 0);
}

TEST_F(CachedIndex, AChangeWithoutSplitOrRepairIsOneWriteOfItsBlock) {
  SKIP_WITHOUT_IO_COUNTS();
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(BTFINDKEY(Key(i).c_str()), i);  // warm
  const int64_t length = karvo::testing::FileSize(path_);
  struct Change {
    const char* name;
    int32_t (*run)();
    int64_t writes;
    int64_t bytes;
  };
  // A key the index does not hold, added to a leaf with room, then the same
  // entry taken out again, which leaves that leaf as full as it was. The
  // first change after the open also sets the header's open mark; keyCount
  // is not written until the close.
  const Change changes[] = {
      {"first add", [] { return BTADDKEY("0001", 77); }, 2, kBlockSize + kOpenMarkLength},
      {"delete", [] { return BTDELETEKEY("0001", 77); }, 1, kBlockSize},
      {"add again", [] { return BTADDKEY("0001", 78); }, 1, kBlockSize},
  };
  for (const Change& c : changes) {
    const IoCounts before = IoCounts::Now();
    ASSERT_EQ(c.run(), KARVO_TRUE) << c.name;
    const IoCounts d = IoCounts::Since(before);
    ASSERT_EQ(karvo::testing::FileSize(path_), length) << c.name << ": split the leaf";
    EXPECT_EQ(d.reads, 0) << c.name;
    EXPECT_EQ(d.writes, c.writes) << c.name;
    EXPECT_EQ(d.bytesWritten, c.bytes) << c.name;
  }
  BTCLOSEINDEX();
  const btree::VerifyReport report = btree::VerifyIndexFile(path_);
  EXPECT_TRUE(report.ok()) << (report.findings.empty() ? "" : report.findings.front());
  EXPECT_FALSE(report.openMark);
  EXPECT_EQ(report.header.keyCount, 601);
}

// A leaf split on a warm index: the journal with the old images of the leaf
// and its parent and the old header, the three new blocks, the header, and
// the journal's invalidation; nothing read.
TEST_F(CachedIndex, ASplitWritesItsJournalItsBlocksAndTheHeaderAndReadsNothing) {
  SKIP_WITHOUT_IO_COUNTS();
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(BTFINDKEY(Key(i).c_str()), i);  // warm
  const int64_t length = karvo::testing::FileSize(path_);
  // Each add puts another entry with key 0's key into its leaf, until the
  // leaf splits.
  for (int n = 0; n < 200; ++n) {
    const IoCounts before = IoCounts::Now();
    ASSERT_EQ(BTADDKEY(Key(0).c_str(), 5000 + n), KARVO_TRUE);
    const IoCounts d = IoCounts::Since(before);
    if (karvo::testing::FileSize(path_) == length) continue;
    EXPECT_EQ(karvo::testing::FileSize(path_), length + kBlockSize);
    EXPECT_EQ(d.reads, 0);
    EXPECT_EQ(d.writes, 6) << "journal, 3 blocks, header, invalidation";
    BTCLOSEINDEX();
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal")) << "a closed index has no journal";
    const btree::VerifyReport report = btree::VerifyIndexFile(path_);
    EXPECT_TRUE(report.ok()) << (report.findings.empty() ? "" : report.findings.front());
    return;
  }
  FAIL() << "the leaf never split";
}

// Random additions and deletions with a cache far smaller than the index:
// every answer matches a model, and every block the cache holds is the
// block in the file.
TEST_F(CachedIndex, ASmallCacheHoldsOnlyWhatTheFileHolds) {
  NodeCache& cache = Fields(api::State().tree.store).nodeCache;
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  SetNodeCacheCapacity(cache, size_t{8} * kBlockSize);
  std::multimap<std::string, int32_t> model;
  for (int i = 0; i < 600; ++i) model.emplace(Key(i), i);
  std::mt19937 rng(7);
  for (int step = 0; step < 4000; ++step) {
    const int i = static_cast<int>(rng() % 1500);
    const std::string key = Key(i);
    if (rng() % 3 == 0) {
      auto it = model.find(key);
      const bool present = it != model.end();
      const int32_t record = present ? it->second : i;
      ASSERT_EQ(BTDELETEKEY(key.c_str(), record), present ? KARVO_TRUE : KARVO_FALSE) << step;
      if (present) model.erase(it);
    } else {
      ASSERT_EQ(BTADDKEY(key.c_str(), step + 1000), KARVO_TRUE) << step;
      model.emplace(key, step + 1000);
    }
    if (step % 500 == 0) {
      const std::vector<uint8_t> file = karvo::testing::ReadBytes(path_);
      for (int32_t n = 2; static_cast<size_t>(n) * kBlockSize <= file.size(); ++n) {
        if (const Block* b = FindCachedNode(cache, n)) {
          ASSERT_TRUE(std::equal(b->begin(), b->end(), file.begin() + int64_t{n - 1} * kBlockSize))
              << "block " << n << " at step " << step;
        }
      }
    }
  }
  char buffer[4];
  auto it = model.begin();
  for (int32_t r = BTGETFIRSTKEY(buffer); r != -1; r = BTGETNEXTINDEX(buffer), ++it) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(std::string(buffer, 4), it->first);
    ASSERT_EQ(r, it->second);
  }
  EXPECT_EQ(it, model.end());
  BTCLOSEINDEX();
  const btree::VerifyReport report = btree::VerifyIndexFile(path_);
  EXPECT_TRUE(report.ok()) << (report.findings.empty() ? "" : report.findings.front());
}

}  // namespace
}  // namespace karvo::storage
