// BTADDKEY: where new entries go, how full nodes split (which block keeps
// which half, what moves up, the child pointers around it), what the header
// says afterwards, and where the position is left for the INDEX moves.
#include <gtest/gtest.h>

#include <map>

#include "karvo.h"
#include "support/file_damage.h"
#include "support/index_fixture.h"

namespace {

using karvo::testing::FileSize;
using karvo::testing::HeaderImage;
using karvo::testing::HeaderOf;
using karvo::testing::LeafNode;
using karvo::testing::Node;
using karvo::testing::NodeImage;
using karvo::testing::ReadBytes;
using karvo::testing::TailIsZero;
using karvo::testing::engine::Landing;
using karvo::testing::engine::ScratchIndex;

using Adds = std::vector<std::pair<std::string, int32_t>>;

// Key length 200 (order 2): a root block 2 holding K, M, P and S, records 1
// to 4, is full.
const Adds kFullRoot = {{"K", 1}, {"M", 2}, {"P", 3}, {"S", 4}};

Adds Then(Adds adds, const Adds& more) {
  adds.insert(adds.end(), more.begin(), more.end());
  return adds;
}

Adds Numbers(std::initializer_list<int> keys) {
  Adds adds;
  for (int k : keys) adds.push_back({std::to_string(k), 10 * k});
  return adds;
}

HeaderImage Header(int16_t order, int16_t keyLength, int32_t rootNode, int32_t nextNewNode,
                   uint16_t nodesInUse, int32_t keyCount) {
  return {order,      keyLength, static_cast<int16_t>(keyLength + 8), 0, rootNode, nextNewNode, 0,
          nodesInUse, keyCount};
}

struct Build {
  const char* name;
  int16_t keyLength;
  Adds adds;
  std::map<int32_t, NodeImage> blocks;
  HeaderImage header;
};

// Every node of the closed file, the header, and the bytes after each node's
// last entry, which a split writes as zeros.
TEST(Insert, SplitsPutEveryEntryAndChildWhereItBelongs) {
  const Build builds[] = {
      {"first pair into a new index",
       10,
       {{"first", 1}},
       {{2, LeafNode({"first"}, {1})}},
       Header(28, 10, 2, 3, 1, 1)},
      {"fifth key J, first in the full root",
       200,
       Then(kFullRoot, {{"J", 9}}),
       {{2, LeafNode({"J", "K"}, {9, 1})},
        {3, LeafNode({"P", "S"}, {3, 4})},
        {4, Node({"M"}, {2}, {2, 3})}},
       Header(2, 200, 4, 5, 3, 5)},
      {"fifth key L, second",
       200,
       Then(kFullRoot, {{"L", 9}}),
       {{2, LeafNode({"K", "L"}, {1, 9})},
        {3, LeafNode({"P", "S"}, {3, 4})},
        {4, Node({"M"}, {2}, {2, 3})}},
       Header(2, 200, 4, 5, 3, 5)},
      {"fifth key N, the middle, moves up itself",
       200,
       Then(kFullRoot, {{"N", 9}}),
       {{2, LeafNode({"K", "M"}, {1, 2})},
        {3, LeafNode({"P", "S"}, {3, 4})},
        {4, Node({"N"}, {9}, {2, 3})}},
       Header(2, 200, 4, 5, 3, 5)},
      {"fifth key R: the split block keeps the right half",
       200,
       Then(kFullRoot, {{"R", 9}}),
       {{2, LeafNode({"R", "S"}, {9, 4})},
        {3, LeafNode({"K", "M"}, {1, 2})},
        {4, Node({"P"}, {3}, {3, 2})}},
       Header(2, 200, 4, 5, 3, 5)},
      {"fifth key T, last",
       200,
       Then(kFullRoot, {{"T", 9}}),
       {{2, LeafNode({"S", "T"}, {4, 9})},
        {3, LeafNode({"K", "M"}, {1, 2})},
        {4, Node({"P"}, {3}, {3, 2})}},
       Header(2, 200, 4, 5, 3, 5)},
      // Order 1: of three entries the first stays left, the second moves up
      // and the third goes right. Each new key falls into the right half,
      // so every split block keeps the right half and its parent's pointer
      // is redirected to the new block with the left half.
      {"order 1, keys 1 to 7 ascending",
       247,
       Numbers({1, 2, 3, 4, 5, 6, 7}),
       {{8, Node({"4"}, {40}, {7, 4})},
        {7, Node({"2"}, {20}, {3, 5})},
        {4, Node({"6"}, {60}, {6, 2})},
        {3, LeafNode({"1"}, {10})},
        {5, LeafNode({"3"}, {30})},
        {6, LeafNode({"5"}, {50})},
        {2, LeafNode({"7"}, {70})}},
       Header(1, 247, 8, 9, 7, 7)},
      // Each new key falls into the left half, which keeps the split block;
      // the split of the root takes an inner node apart.
      {"order 1, keys 7 to 1 descending",
       247,
       Numbers({7, 6, 5, 4, 3, 2, 1}),
       {{8, Node({"4"}, {40}, {4, 7})},
        {4, Node({"2"}, {20}, {2, 6})},
        {7, Node({"6"}, {60}, {5, 3})},
        {2, LeafNode({"1"}, {10})},
        {6, LeafNode({"3"}, {30})},
        {5, LeafNode({"5"}, {50})},
        {3, LeafNode({"7"}, {70})}},
       Header(1, 247, 8, 9, 7, 7)},
      // Largest key length of order 1: a full node is two entries of 509
      // bytes, 1023 bytes of the block. The new key is the middle one and
      // moves up itself.
      {"order 1 at key length 501",
       501,
       Numbers({3, 1, 2}),
       {{2, LeafNode({"1"}, {10})}, {3, LeafNode({"3"}, {30})}, {4, Node({"2"}, {20}, {2, 3})}},
       Header(1, 501, 4, 5, 3, 3)},
  };
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    ScratchIndex index(b.keyLength, false);
    index.AddAll(b.adds);
    index.Close();
    EXPECT_EQ(HeaderOf(index.path()), b.header);
    EXPECT_EQ(FileSize(index.path()), 1024 * static_cast<int64_t>(b.header.nextNewNode - 1));
    for (const auto& [block, node] : b.blocks) {
      EXPECT_EQ(index.NodeAt(block), node) << "block " << block;
      EXPECT_TRUE(TailIsZero(index.path(), block, b.keyLength)) << "block " << block;
    }
  }
}

// BTADDKEY leaves the position on the first existing entry with a refused
// key, on a new entry placed without a split, on the middle entry of the
// last split placed into an existing node, and nowhere after a root split;
// the INDEX moves go on from there.
TEST(Insert, PositionAfterAddIsWhereTheEntryWentOrNone) {
  struct Case {
    const char* name;
    bool unique;
    Adds before;
    std::pair<std::string, int32_t> add;
    int32_t result;
    std::pair<std::string, int32_t> next;  // empty key: nowhere
    std::pair<std::string, int32_t> previous;
  };
  // Root M over the leaves J K and P S.
  const Adds twoLevels = Then(kFullRoot, {{"J", 9}});
  const Case cases[] = {
      {"refused, present in a leaf", true, twoLevels, {"P", 77}, KARVO_FALSE, {"S", 4}, {"M", 2}},
      {"refused, present in the root", true, twoLevels, {"M", 77}, KARVO_FALSE, {"P", 3}, {"K", 1}},
      {"placed without a split", false, twoLevels, {"L", 5}, KARVO_TRUE, {"M", 2}, {"K", 1}},
      {"placed at the end of the last leaf",
       false,
       twoLevels,
       {"T", 5},
       KARVO_TRUE,
       {"", 0},
       {"S", 4}},
      {"leaf split, the new entry moved up into the root",
       false,
       Then(twoLevels, {{"A", 5}, {"B", 6}}),
       {"C", 7},
       KARVO_TRUE,
       {"J", 9},
       {"B", 6}},
      {"leaf split, J moved up into the root",
       false,
       Then(twoLevels, {{"A", 5}, {"B", 6}}),
       {"L", 7},
       KARVO_TRUE,
       {"K", 1},
       {"B", 6}},
      {"root split", false, kFullRoot, {"J", 9}, KARVO_TRUE, {"J", 9}, {"S", 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool forward : {true, false}) {
      ScratchIndex index(200, c.unique);
      index.AddAll(c.before);
      EXPECT_EQ(BTADDKEY(c.add.first.c_str(), c.add.second), c.result);
      const auto& [key, record] = forward ? c.next : c.previous;
      const Landing expected =
          key.empty() ? karvo::testing::engine::Nowhere() : index.On(key, record);
      EXPECT_EQ(forward ? index.Next() : index.Previous(), expected)
          << (forward ? "next" : "previous");
    }
  }
}

// A unique index refuses a fitted key that is present, whatever the record
// number, and changes neither a block nor the header.
TEST(Insert, UniqueIndexRefusesAPresentFittedKeyAndWritesNothing) {
  struct Case {
    const char* present;
    const char* refused;
  } cases[] = {
      {"ABCD", "ABCD"}, {"ABCD", "ABCDEF"}, {"AB", "AB "}, {"AB  ", "AB"}, {"", "    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.present << "\" then \"" << c.refused << "\"");
    ScratchIndex index(4, true);
    index.AddAll({{c.present, 1}, {"zz", 2}});
    index.Close();
    const std::vector<uint8_t> before = ReadBytes(index.path());
    index.Open();
    EXPECT_EQ(BTADDKEY(c.refused, 3), KARVO_FALSE);
    index.Close();
    EXPECT_EQ(ReadBytes(index.path()), before);
  }
}

TEST(Insert, EmptyKeysInAUniqueIndexAcceptOnlyTheFirst) {
  ScratchIndex index(0, true);
  EXPECT_EQ(BTADDKEY("", 1), KARVO_TRUE);
  EXPECT_EQ(BTADDKEY("", 2), KARVO_FALSE);
  EXPECT_EQ(BTADDKEY("other text", 3), KARVO_FALSE);
  EXPECT_EQ(index.Walk(), std::vector<Landing>({index.On("", 1)}));
}

TEST(Insert, EqualKeysAreAllKeptInTheOrderAdded) {
  ScratchIndex index(200, false);
  index.AddAll({{"X", 7}, {"X", 8}, {"X", 9}});
  EXPECT_EQ(index.Walk(),
            std::vector<Landing>({index.On("X", 7), index.On("X", 8), index.On("X", 9)}));
  index.Close();
  EXPECT_EQ(HeaderOf(index.path()).keyCount, 3);
}

TEST(Insert, NothingIsAddedWithNoIndexOpen) {
  ScratchIndex index(4, false);
  index.Close();
  EXPECT_EQ(BTADDKEY("ABCD", 1), KARVO_FALSE);
  index.Open();
  EXPECT_EQ(index.First(), karvo::testing::engine::Nowhere());
}

// Blocks released by a deletion are used again by the next splits, last
// released first, and the file does not grow.
TEST(Insert, SplitsTakeTheirBlocksFromTheFreeChain) {
  ScratchIndex index(200, false);
  index.AddAll(Then(kFullRoot, {{"J", 9}}));  // root 4 [M] over 2 [J K] and 3 [P S]
  // Deleting J merges the leaves into block 2 and empties the root: the free
  // chain is 4 then 3.
  ASSERT_EQ(BTDELETEKEY("J", 9), KARVO_TRUE);
  index.Close();
  ASSERT_EQ(HeaderOf(index.path()).freeListHead, 4);
  std::vector<std::string> rootKeys;
  for (const auto& entry : index.NodeAt(2).entries) rootKeys.push_back(entry.key);
  ASSERT_EQ(rootKeys, std::vector<std::string>({"K", "M", "P", "S"}));
  index.Open();
  index.AddAll({{"A", 5}});
  index.Close();
  EXPECT_EQ(FileSize(index.path()), 4 * 1024);
  EXPECT_EQ(HeaderOf(index.path()), Header(2, 200, 3, 5, 3, 5));
  EXPECT_EQ(index.NodeAt(2), LeafNode({"A", "K"}, {5, 1}));
  EXPECT_EQ(index.NodeAt(4), LeafNode({"P", "S"}, {3, 4}));
  EXPECT_EQ(index.NodeAt(3), Node({"M"}, {2}, {2, 4}));
}

// A new root in a block from the free chain is written over that block's
// bytes: what stood past its one entry stays, as in every node written.
TEST(Insert, NewRootFromTheFreeChainKeepsTheBlocksOtherBytes) {
  ScratchIndex index(200, false);
  index.AddAll(Then(kFullRoot, {{"J", 9}}));
  ASSERT_EQ(BTDELETEKEY("J", 9), KARVO_TRUE);  // free chain: 4, then 3
  index.Close();
  // Block 3, the new root to be, holds stale bytes past its link.
  const size_t rootEnd = 5 + 208;
  for (size_t at = rootEnd; at < 1024; at += 97)
    karvo::testing::PatchByte(index.path(), 3, at, 0xEE);
  index.Open();
  index.AddAll({{"A", 5}});
  index.Close();
  EXPECT_EQ(index.NodeAt(3), Node({"M"}, {2}, {2, 4}));
  const std::vector<uint8_t> bytes = ReadBytes(index.path());
  for (size_t at = rootEnd; at < 1024; at += 97)
    EXPECT_EQ(bytes[size_t{2} * 1024 + at], 0xEE) << "offset " << at;
}

}  // namespace
