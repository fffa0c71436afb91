// The block store on a real index file: loading (and creating) node blocks,
// the views it hands out and when they stop holding, writing, the free-node
// chain, the checks that keep a damaged file from being trusted, and what a
// failed read or write leaves.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "storage/block_store.h"
#include "storage/block_store_internal.h"
#include "storage/lifecycle.h"
#include "support/file_damage.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace karvo::storage {
namespace {

using testing::BlockOf;
using testing::FileSize;
using testing::I32At;
using testing::PatchBytes;
using testing::PatchI32;
using testing::PatchU8;
using testing::ReadBytes;

// Offset of child field j in a node of key length 10 (entries of 18 bytes).
constexpr size_t ChildField(int j) { return 1 + static_cast<size_t>(j) * 18; }

// A node block: count, child 0, children 1 to count equal to child 0 (all
// zero in a leaf), and every other byte `fill`.
std::vector<uint8_t> NodeBlock(int count, int32_t child0, uint8_t fill = 0) {
  std::vector<uint8_t> block(kBlockSize, fill);
  block[0] = static_cast<uint8_t>(count);
  const auto link = static_cast<uint32_t>(child0);
  for (int j = 0; j <= count && ChildField(j) + 4 <= kBlockSize; ++j) {
    for (size_t b = 0; b < 4; ++b) block[ChildField(j) + b] = static_cast<uint8_t>(link >> (8 * b));
  }
  return block;
}

std::vector<uint8_t> Bytes(const Block& b) { return {b.begin(), b.end()}; }

// An index with key length 10 (order 28, at most 56 entries) open in a
// BlockStore of its own.
class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("store.idx");
    ASSERT_EQ(CreateIndex(s_, file_.c_str(), 10, 0), CreateOutcome::kCreated);
    Open();
  }
  void TearDown() override { CloseIndex(s_); }

  void Open() { ASSERT_EQ(OpenIndex(s_, file_.c_str()).outcome, OpenOutcome::kOpened); }

  // Closes the index, lays out the file as the header (with these block
  // fields) followed by `blocks` as blocks 2, 3, ..., applies `damage` to the
  // closed file, and opens it again.
  void Layout(const std::vector<std::vector<uint8_t>>& blocks, int32_t nextNewNode,
              int32_t freeListHead, uint16_t nodesInUse = 1,
              const std::function<void(const std::string&)>& damage = nullptr) {
    CloseIndex(s_);
    ASSERT_TRUE(testing::SetFileLength(file_, kBlockSize));
    for (size_t i = 0; i < blocks.size(); ++i)
      PatchBytes(file_, static_cast<int64_t>(i + 1) * kBlockSize, blocks[i]);
    PatchI32(file_, kNextNewNodeOffset, nextNewNode);
    PatchI32(file_, kFreeListHeadOffset, freeListHead);
    testing::PatchU16(file_, kNodesInUseOffset, nodesInUse);
    if (damage) damage(file_);
    Open();
  }

  // Loads into v_, the view the checks read.
  Status Load(int32_t block) { return LoadNode(s_, block, v_); }
  std::vector<uint8_t> ViewBytes() const { return Bytes(*v_.bytes); }

  // Block `block` loaded, as the start of its new image.
  NodeImage ImageOfBlock(int32_t block) {
    EXPECT_TRUE(Load(block));
    return {block, *v_.bytes};
  }

  HeaderFields Header() const { return ReadHeader(Fields(s_).headerBuffer); }

  testing::TempDir dir_;
  std::string file_;
  BlockStore s_;
  NodeView v_;
};

TEST_F(BlockStoreTest, FirstLoadOfTheRootCreatesAnEmptyLeaf) {
  ASSERT_EQ(FileSize(file_), 1024);
  ASSERT_TRUE(Load(2));
  EXPECT_EQ(FileSize(file_), 2048);
  EXPECT_EQ(v_.block, 2);
  EXPECT_EQ(NodeCount(v_), 0);
  EXPECT_EQ(ChildAt(s_, v_, 0), 0);
  EXPECT_EQ(ViewBytes(), std::vector<uint8_t>(kBlockSize, 0));
  EXPECT_EQ(BlockOf(file_, 2), std::vector<uint8_t>(kBlockSize, 0));
  // The header is not touched by creating a block.
  EXPECT_EQ(Header().nextNewNode, 3);
}

// Inside a change every view that holds shows the change's own image of its
// block: a write over a block staged before replaces that image where it
// stands, so views hold on and show it; a block staged for the first time,
// and staged images that move in memory, end every view.
TEST_F(BlockStoreTest, InAChangeViewsThatHoldShowTheStagedImages) {
  Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'a'), NodeBlock(2, 0, 'b')}, 5, 0, 3);
  BeginChange(s_);
  NodeView three;
  NodeView four;
  ASSERT_TRUE(LoadNode(s_, 3, three));
  ASSERT_TRUE(LoadNode(s_, 4, four));
  NodeImage changed{3, *three.bytes};
  changed.image[1000] = 'x';
  ASSERT_TRUE(WriteNode(s_, changed));
  EXPECT_FALSE(Holds(s_, three)) << "the block's first staging kept a view of its old bytes";
  // (A load that reads the file ends views too: four first.)
  ASSERT_TRUE(RefreshNode(s_, four));
  ASSERT_TRUE(RefreshNode(s_, three));
  changed.image[1000] = 'y';
  ASSERT_TRUE(WriteNode(s_, changed));
  ASSERT_TRUE(Holds(s_, three));
  EXPECT_EQ(three.bytes->at(1000), 'y');
  EXPECT_TRUE(Holds(s_, four));
  ASSERT_TRUE(LoadNode(s_, 3, three));
  EXPECT_EQ(three.bytes->at(1000), 'y');

  // A block the change adds: its view shows the staged zero block, and an
  // edit in place shows through it.
  int32_t added = 0;
  ASSERT_TRUE(AllocateNode(s_, added));
  NodeView fresh;
  ASSERT_TRUE(LoadNode(s_, added, fresh));
  Block* edit = nullptr;
  ASSERT_TRUE(EditInChange(s_, fresh, edit));
  ASSERT_NE(edit, nullptr);
  (*edit)[1000] = 'z';
  ASSERT_TRUE(Holds(s_, fresh));
  EXPECT_EQ(fresh.bytes->at(1000), 'z');

  // Staged images that move (room reserved for many more) end every view.
  ASSERT_TRUE(RefreshNode(s_, three));
  Fields(s_).staged.Reserve(Fields(s_).staged.size() + 4096);
  EXPECT_FALSE(Holds(s_, three));
  EXPECT_FALSE(Holds(s_, fresh));
  ASSERT_TRUE(RefreshNode(s_, three));
  EXPECT_EQ(three.bytes->at(1000), 'y');
  AbortChange(s_);
}

TEST_F(BlockStoreTest, LoadOfALoadedBlockReadsNothing) {
  ASSERT_TRUE(Load(2));
  PatchBytes(file_, kBlockSize, NodeBlock(3, 0, 'x'));
  ASSERT_TRUE(Load(2));
  EXPECT_EQ(NodeCount(v_), 0) << "the loaded block was read again";
  // Forgetting the nodes makes the next load read the file.
  ForgetNodes(s_);
  EXPECT_FALSE(Holds(s_, v_));
  ASSERT_TRUE(Load(2));
  EXPECT_EQ(ViewBytes(), NodeBlock(3, 0, 'x'));
}

// Views of several nodes at once: each holds until the store changes what
// it holds, and a refreshed view shows the block as written.
TEST_F(BlockStoreTest, ViewsHoldUntilAWriteAndRefreshShowsIt) {
  Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'a'), NodeBlock(2, 0, 'b')}, 5, 0, 3);
  NodeView three;
  NodeView four;
  ASSERT_TRUE(LoadNode(s_, 3, three));
  ASSERT_TRUE(LoadNode(s_, 4, four));
  // Both are cached now: loading one again disturbs neither.
  ASSERT_TRUE(LoadNode(s_, 3, three));
  EXPECT_TRUE(Holds(s_, four));
  EXPECT_EQ(Bytes(*three.bytes), NodeBlock(1, 0, 'a'));
  EXPECT_EQ(Bytes(*four.bytes), NodeBlock(2, 0, 'b'));

  NodeImage changed{3, *three.bytes};
  changed.image[1000] = 'z';
  ASSERT_TRUE(WriteNode(s_, changed));
  EXPECT_FALSE(Holds(s_, three));
  EXPECT_FALSE(Holds(s_, four));
  ASSERT_TRUE(RefreshNode(s_, three));
  ASSERT_TRUE(RefreshNode(s_, four));
  EXPECT_EQ(Bytes(*three.bytes), Bytes(changed.image));
  EXPECT_EQ(Bytes(*four.bytes), NodeBlock(2, 0, 'b'));

  // In a change, loads see the staged image until the change ends.
  BeginChange(s_);
  changed.image[1001] = 'y';
  ASSERT_TRUE(WriteNode(s_, changed));
  ASSERT_TRUE(RefreshNode(s_, three));
  EXPECT_EQ(three.bytes->at(1001), 'y');
  AbortChange(s_);
  EXPECT_FALSE(Holds(s_, three));
  ASSERT_TRUE(RefreshNode(s_, three));
  EXPECT_EQ(three.bytes->at(1001), 'a') << "an aborted change is still seen";
}

TEST_F(BlockStoreTest, LoadReadsTheBlockItNames) {
  Layout({NodeBlock(1, 0, 'a'), NodeBlock(56, 0, 'b'), NodeBlock(2, 0, 'c')}, 5, 0);
  ASSERT_TRUE(Load(3));
  EXPECT_EQ(ViewBytes(), NodeBlock(56, 0, 'b')) << "a full node is a sound node";
  ASSERT_TRUE(Load(4));
  EXPECT_EQ(ViewBytes(), NodeBlock(2, 0, 'c'));
  EXPECT_EQ(FileSize(file_), 4 * kBlockSize);
}

struct LoadRefusal {
  const char* name;
  std::function<void(const std::string& file)> damage;
  int32_t block;
  Fault fault;
};

// The file holds the header and blocks 2 and 3; block 4 would be the next one.
TEST_F(BlockStoreTest, LoadRefusesBlocksASoundFileNeverNames) {
  const LoadRefusal cases[] = {
      {"block 0", nullptr, 0, Fault::kDamaged},
      {"block 1, the header", nullptr, 1, Fault::kDamaged},
      {"negative block", nullptr, -3, Fault::kDamaged},
      {"above the format's last block", nullptr, 2'097'153, Fault::kDamaged},
      {"largest block number", nullptr, INT32_MAX, Fault::kDamaged},
      {"two blocks past the end", nullptr, 5, Fault::kDamaged},
      {"far past the end", nullptr, 100'000, Fault::kDamaged},
      {"partial block at the end",
       [](const std::string& f) {
         ASSERT_TRUE(testing::SetFileLength(f, int64_t{3} * kBlockSize + 100));
       },
       4, Fault::kDamaged},
      {"count 57 above 2 * order",
       [](const std::string& f) { PatchU8(f, int64_t{2} * kBlockSize, 57); }, 3, Fault::kDamaged},
      {"count 255", [](const std::string& f) { PatchU8(f, int64_t{2} * kBlockSize, 255); }, 3,
       Fault::kDamaged},
      {"leaf entry with a right child",
       [](const std::string& f) { PatchI32(f, int64_t{2} * kBlockSize + ChildField(1), 2); }, 3,
       Fault::kDamaged},
      {"inner node with a zero child",
       [](const std::string& f) { PatchI32(f, int64_t{2} * kBlockSize + ChildField(0), 2); }, 3,
       Fault::kDamaged},
      {"inner node with a child outside the format",
       [](const std::string& f) {
         PatchI32(f, int64_t{2} * kBlockSize + ChildField(0), 2);
         PatchI32(f, int64_t{2} * kBlockSize + ChildField(1), 1);
       },
       3, Fault::kDamaged},
      {"the first block past the end, not the root of a new index", nullptr, 4, Fault::kDamaged},
  };
  for (const LoadRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'k')}, 4, 0, 1, c.damage);
    // Load a block first: a refused load must not leave its bytes in view.
    ASSERT_TRUE(Load(2));
    const std::vector<uint8_t> before = ReadBytes(file_);
    const int64_t lengthBefore = Fields(s_).fileLength;
    const Status loaded = Load(c.block);
    EXPECT_TRUE(loaded.failed());
    EXPECT_EQ(loaded.fault, c.fault);
    EXPECT_EQ(loaded.block, c.block) << "the refusal names another block";
    EXPECT_FALSE(Holds(s_, v_));
    EXPECT_EQ(*v_.bytes, kNoNode);
    EXPECT_EQ(ReadBytes(file_), before) << "a refused load changed the file";
    EXPECT_EQ(Fields(s_).fileLength, lengthBefore);
  }
}

// Past the end of the file, a child pointer is damage; only an allocation
// makes the file longer, one zero block at a time.
TEST_F(BlockStoreTest, OnlyAllocationCreatesBlocksPastTheEnd) {
  Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'k')}, 4, 0);
  EXPECT_FALSE(Load(4));
  EXPECT_EQ(FileSize(file_), 3 * kBlockSize);
  for (int32_t block : {4, 5}) {
    int32_t allocated = 0;
    ASSERT_TRUE(AllocateNode(s_, allocated));
    EXPECT_EQ(allocated, block);
    EXPECT_EQ(FileSize(file_), block * kBlockSize);
    ASSERT_TRUE(Load(block));
    EXPECT_EQ(ViewBytes(), std::vector<uint8_t>(kBlockSize, 0));
  }
}

TEST_F(BlockStoreTest, LastBlockOfTheFormatLoadsAndTheNextIsRefused) {
  CloseIndex(s_);
  // A sparse file of exactly 2,097,152 blocks, ending at 2 GiB, where files
  // of the old platform ended.
  if (!testing::SetFileLength(file_, int64_t{2'097'152} * kBlockSize))
    GTEST_SKIP() << "the file system cannot hold a 2 GiB sparse file";
  Open();
  ASSERT_TRUE(Load(2'097'152));
  EXPECT_EQ(NodeCount(v_), 0);
  // Block 2,097,153 would start at the end of the file: past the end, only
  // an allocation may add a block, so a load refuses it.
  EXPECT_FALSE(Load(2'097'153));
  EXPECT_EQ(FileSize(file_), int64_t{2'097'152} * kBlockSize);
  CloseIndex(s_);
  ASSERT_TRUE(testing::SetFileLength(file_, kBlockSize));
}

TEST_F(BlockStoreTest, WriteNodeWritesTheWholeImage) {
  Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'k')}, 4, 0);
  NodeImage node = ImageOfBlock(3);
  SetCount(node.image, 2);
  node.image[1023] = 0x5A;
  ASSERT_TRUE(WriteNode(s_, node));
  EXPECT_EQ(BlockOf(file_, 3), Bytes(node.image));
  EXPECT_EQ(BlockOf(file_, 2), NodeBlock(0, 0)) << "a neighbouring block changed";
  EXPECT_EQ(FileSize(file_), 3 * kBlockSize);
}

// An image is written only over a block that stands in the file.
TEST_F(BlockStoreTest, WriteNodeRefusesABlockNotInTheFile) {
  Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'k')}, 4, 0);
  Block image{};
  image[0] = 1;
  image[1023] = 0x5A;
  const std::vector<uint8_t> before = ReadBytes(file_);
  for (const int32_t block : {1, 4, 9, -1}) {
    SCOPED_TRACE(block);
    const Status written = WriteNode(s_, {block, image});
    EXPECT_TRUE(written.failed());
    EXPECT_EQ(written.fault, Fault::kDamaged);
  }
  EXPECT_EQ(ReadBytes(file_), before);
}

TEST_F(BlockStoreTest, AllocateFromTheEndWhenTheChainIsEmpty) {
  ASSERT_TRUE(Load(2));
  int32_t block = 0;
  ASSERT_TRUE(AllocateNode(s_, block));
  EXPECT_EQ(block, 3);
  ASSERT_TRUE(Load(3));
  EXPECT_EQ(ViewBytes(), std::vector<uint8_t>(kBlockSize, 0));
  EXPECT_EQ(Header().nextNewNode, 4);
  EXPECT_EQ(Header().nodesInUse, 2);
  EXPECT_EQ(Header().freeListHead, 0);
  EXPECT_EQ(FileSize(file_), 3 * kBlockSize);
  // The header changed in memory only.
  EXPECT_EQ(I32At(BlockOf(file_, 1), kNextNewNodeOffset), 3);
}

TEST_F(BlockStoreTest, ReleasedBlocksComeBackLastReleasedFirst) {
  ASSERT_TRUE(Load(2));
  for (int32_t expected : {3, 4}) {
    int32_t block = 0;
    ASSERT_TRUE(AllocateNode(s_, block));
    ASSERT_EQ(block, expected);
    NodeImage node{block, {}};
    SetCount(node.image, 1);
    node.image[10] = 'k';
    ASSERT_TRUE(WriteNode(s_, node));
  }
  for (int32_t block : {3, 4}) {
    ASSERT_TRUE(Load(block));
    ASSERT_TRUE(FreeNode(s_, block, *v_.bytes, true));
  }
  EXPECT_EQ(Header().freeListHead, 4);
  EXPECT_EQ(Header().nodesInUse, 1);
  EXPECT_EQ(BlockOf(file_, 4), NodeBlock(0, 3));
  EXPECT_EQ(BlockOf(file_, 3), NodeBlock(0, 0));

  struct Expected {
    int32_t block;
    int32_t child0;  // the block's old link, still in place
    int32_t freeListHead;
    int32_t nextNewNode;
    uint16_t nodesInUse;
  };
  const Expected order[] = {{4, 3, 3, 5, 2}, {3, 0, 0, 5, 3}, {5, 0, 0, 6, 4}};
  for (const Expected& e : order) {
    int32_t block = 0;
    ASSERT_TRUE(AllocateNode(s_, block));
    EXPECT_EQ(block, e.block);
    ASSERT_TRUE(Load(block));
    EXPECT_EQ(NodeCount(v_), 0);
    EXPECT_EQ(ChildAt(s_, v_, 0), e.child0);
    EXPECT_EQ(Header().freeListHead, e.freeListHead);
    EXPECT_EQ(Header().nextNewNode, e.nextNewNode);
    EXPECT_EQ(Header().nodesInUse, e.nodesInUse);
  }
  EXPECT_EQ(FileSize(file_), 5 * kBlockSize);
}

TEST_F(BlockStoreTest, BlockFromTheChainKeepsItsOldBytes) {
  // Block 3 is free with stale entry bytes behind its link to block 4.
  Layout({NodeBlock(0, 0), NodeBlock(0, 4, 0xAB), NodeBlock(0, 0)}, 5, 3, 1);
  // A view taken before stays as it is: nothing is added to the file.
  ASSERT_TRUE(Load(2));
  int32_t block = 0;
  ASSERT_TRUE(AllocateNode(s_, block));
  EXPECT_TRUE(Holds(s_, v_));
  EXPECT_EQ(block, 3);
  ASSERT_TRUE(Load(3));
  EXPECT_EQ(ViewBytes(), NodeBlock(0, 4, 0xAB));
  EXPECT_EQ(Header().freeListHead, 4);
  EXPECT_EQ(Header().nextNewNode, 5);
  EXPECT_EQ(Header().nodesInUse, 2);
}

TEST_F(BlockStoreTest, FreeNodeWithAndWithoutClearing) {
  struct Case {
    bool clear;
    std::vector<uint8_t> expected;
  };
  // Without clearing: count 0, the link in child 0, the rest as it was.
  std::vector<uint8_t> kept = NodeBlock(2, 77, 0xAB);
  const std::vector<uint8_t> link = NodeBlock(0, 4);
  std::copy_n(link.begin(), ChildField(0) + 4, kept.begin());
  const Case cases[] = {{true, NodeBlock(0, 4)}, {false, kept}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clear ? "cleared" : "kept");
    // Block 4 heads the chain; block 3 is in use with two entries' worth of
    // bytes. Without clearing only the link changes, so the count is set to 0
    // first, as for an emptied root.
    Layout({NodeBlock(1, 0), NodeBlock(2, 77, 0xAB), NodeBlock(0, 0)}, 5, 4, 2);
    NodeImage node = ImageOfBlock(3);
    if (!c.clear) SetCount(node.image, 0);
    ASSERT_TRUE(FreeNode(s_, 3, node.image, c.clear));
    EXPECT_EQ(BlockOf(file_, 3), c.expected);
    EXPECT_EQ(Header().freeListHead, 3);
    EXPECT_EQ(Header().nodesInUse, 1);
    EXPECT_EQ(FileSize(file_), 4 * kBlockSize);
  }
}

struct AllocateRefusal {
  const char* name;
  std::vector<uint8_t> block3;
  int32_t freeListHead;
  int32_t nextNewNode;
};

// Blocks 2 (the root, empty), 3 and 4 stand in the file.
TEST_F(BlockStoreTest, AllocateRefusesAChainOrEndThatWouldHandOutAUsedBlock) {
  const AllocateRefusal cases[] = {
      {"chain head holds entries", NodeBlock(2, 0), 3, 5},
      {"chain head links to -1", NodeBlock(0, -1), 3, 5},
      {"chain head links to the header", NodeBlock(0, 1), 3, 5},
      {"chain head links past the format", NodeBlock(0, 2'097'153), 3, 5},
      {"chain head is the root", NodeBlock(0, 0), 2, 5},
      {"chain head is the header", NodeBlock(0, 0), 1, 5},
      {"chain head at the end of the file", NodeBlock(0, 0), 5, 6},
      {"chain head past nextNewNode", NodeBlock(0, 0), 4, 4},
      {"chain head far past the end", NodeBlock(0, 0), 9, 10},
      {"nextNewNode names a block in the file", NodeBlock(0, 0), 0, 4},
      {"nextNewNode names the root", NodeBlock(0, 0), 0, 2},
      {"nextNewNode past the end", NodeBlock(0, 0), 0, 7},
      {"nextNewNode past the format", NodeBlock(0, 0), 0, 2'097'153},
  };
  for (const AllocateRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Layout({NodeBlock(0, 0), c.block3, NodeBlock(1, 0)}, 5, 0, 2);
    // Header values a sound open would refuse are set in memory.
    PutI32(Fields(s_).headerBuffer, kFreeListHeadOffset, c.freeListHead);
    PutI32(Fields(s_).headerBuffer, kNextNewNodeOffset, c.nextNewNode);
    const Block header = Fields(s_).headerBuffer;
    const std::vector<uint8_t> file = ReadBytes(file_);
    int32_t block = 0;
    const Status allocated = AllocateNode(s_, block);
    EXPECT_TRUE(allocated.failed());
    EXPECT_EQ(allocated.fault, Fault::kDamaged);
    EXPECT_TRUE(Fields(s_).headerBuffer == header) << "the header changed";
    EXPECT_EQ(ReadBytes(file_), file) << "the file changed";
    EXPECT_EQ(Fields(s_).fileLength, 4 * kBlockSize);
  }
}

struct ReserveCase {
  const char* name;
  std::vector<uint8_t> block3, block4;
  int32_t nextNewNode;
  int count;
  bool granted;
};

// The chain starts at block 3; blocks 2 to 4 stand in the file.
TEST_F(BlockStoreTest, ReserveNodesChecksAllocationsWithoutChangingAnything) {
  const ReserveCase cases[] = {
      {"chain of two, then the end", NodeBlock(0, 4), NodeBlock(0, 0), 5, 4, true},
      {"chain of two, exactly", NodeBlock(0, 4), NodeBlock(0, 0), 5, 2, true},
      {"chain loops back", NodeBlock(0, 4), NodeBlock(0, 3), 5, 2, true},
      {"chain loops back, one too many", NodeBlock(0, 4), NodeBlock(0, 3), 5, 3, false},
      {"block links to itself", NodeBlock(0, 3), NodeBlock(0, 0), 5, 1, true},
      {"block links to itself, twice", NodeBlock(0, 3), NodeBlock(0, 0), 5, 2, false},
      {"second block holds entries", NodeBlock(0, 4), NodeBlock(1, 0), 5, 1, true},
      {"second block holds entries, both", NodeBlock(0, 4), NodeBlock(1, 0), 5, 2, false},
      {"link past the end", NodeBlock(0, 9), NodeBlock(0, 0), 5, 2, false},
      {"link to the root", NodeBlock(0, 2), NodeBlock(0, 0), 5, 2, false},
      {"stale nextNewNode after the chain", NodeBlock(0, 0), NodeBlock(1, 0), 4, 1, true},
      {"stale nextNewNode reached", NodeBlock(0, 0), NodeBlock(1, 0), 4, 2, false},
  };
  for (const ReserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Layout({NodeBlock(0, 0), c.block3, c.block4}, c.nextNewNode, 3, 1);
    ASSERT_TRUE(Load(2));
    const Block header = Fields(s_).headerBuffer;
    const std::vector<uint8_t> file = ReadBytes(file_);
    const Status reserved = ReserveNodes(s_, c.count);
    EXPECT_TRUE(Holds(s_, v_)) << "a view taken before stopped holding";
    EXPECT_EQ(reserved.ran(), c.granted);
    EXPECT_EQ(reserved.fault, c.granted ? Fault::kNone : Fault::kDamaged);
    EXPECT_TRUE(Fields(s_).headerBuffer == header) << "the header changed";
    EXPECT_EQ(ReadBytes(file_), file) << "the file changed";
    EXPECT_EQ(Fields(s_).fileLength, 4 * kBlockSize);
  }
}

TEST_F(BlockStoreTest, ReservedNodesAreTheOnesAllocateHandsOut) {
  Layout({NodeBlock(0, 0), NodeBlock(0, 4), NodeBlock(0, 0)}, 5, 3, 1);
  ASSERT_TRUE(ReserveNodes(s_, 4));
  for (int32_t expected : {3, 4, 5, 6}) {
    int32_t block = 0;
    ASSERT_TRUE(AllocateNode(s_, block));
    EXPECT_EQ(block, expected);
  }
  EXPECT_EQ(Header().nodesInUse, 5);
  EXPECT_EQ(Header().freeListHead, 0);
  EXPECT_EQ(Header().nextNewNode, 7);
}

TEST_F(BlockStoreTest, FailedWriteStopsEveryLaterWrite) {
  Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'k')}, 4, 0, 2);
  const std::vector<uint8_t> before = ReadBytes(file_);
  NodeImage node = ImageOfBlock(3);
  SetCount(node.image, 2);
  testing::ReopenDescriptor(platform::DescriptorOf(Fields(s_).fileHandle), file_, O_RDONLY);
  const Status written = WriteNode(s_, node);
  EXPECT_TRUE(written.failed());
  EXPECT_EQ(written.fault, Fault::kIoFailed);
  EXPECT_TRUE(Fields(s_).writeFailed);

  // Even with a sound descriptor nothing more is written: not the node, not
  // a new block, not the header at close.
  testing::ReopenDescriptor(platform::DescriptorOf(Fields(s_).fileHandle), file_, O_RDWR);
  EXPECT_FALSE(WriteNode(s_, node));
  EXPECT_FALSE(Load(4));
  int32_t block = 0;
  EXPECT_FALSE(AllocateNode(s_, block));
  PutI32(Fields(s_).headerBuffer, kRootNodeOffset, 3);
  EXPECT_FALSE(SyncHeader(s_));
  EXPECT_FALSE(CloseIndex(s_));
  EXPECT_EQ(ReadBytes(file_), before);

  // Reopening starts afresh.
  Open();
  node = ImageOfBlock(3);
  SetCount(node.image, 2);
  EXPECT_TRUE(WriteNode(s_, node));
  EXPECT_EQ(BlockOf(file_, 3)[0], 2);
}

TEST_F(BlockStoreTest, FailedExtendingWriteLeavesTheFileAsItWas) {
  ASSERT_TRUE(Load(2));
  testing::ReopenDescriptor(platform::DescriptorOf(Fields(s_).fileHandle), file_, O_RDONLY);
  int32_t block = 0;
  const Status allocated = AllocateNode(s_, block);
  EXPECT_TRUE(allocated.failed());
  EXPECT_EQ(allocated.fault, Fault::kIoFailed);
  EXPECT_EQ(Header().nextNewNode, 3);
  EXPECT_EQ(Header().nodesInUse, 1);
  EXPECT_EQ(FileSize(file_), int64_t{2} * kBlockSize);
  EXPECT_EQ(Fields(s_).fileLength, int64_t{2} * kBlockSize);
}

TEST_F(BlockStoreTest, FailedReadIsRefused) {
  struct Case {
    const char* name;
    std::function<void(BlockStore&, const std::string&)> fail;
  };
  const Case cases[] = {
      {"read error",
       [](BlockStore& s, const std::string& f) {
         testing::ReopenDescriptor(Fields(s).fileHandle.fd, f, O_WRONLY);
       }},
      // The file was cut behind the store's back: the read comes up short.
      {"short read",
       [](BlockStore&, const std::string& f) {
         ASSERT_TRUE(testing::SetFileLength(f, int64_t{2} * kBlockSize + 10));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout({NodeBlock(0, 0), NodeBlock(1, 0, 'k')}, 4, 0, 2);
    c.fail(s_, file_);
    const Status loaded = Load(3);
    EXPECT_TRUE(loaded.failed());
    EXPECT_EQ(loaded.fault, Fault::kIoFailed);
    EXPECT_FALSE(Holds(s_, v_));
    EXPECT_FALSE(Fields(s_).writeFailed);
  }
}

}  // namespace
}  // namespace karvo::storage
