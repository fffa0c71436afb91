// Underflow repair, checked block by block in the closed file: which sibling
// a short node works with, how many entries a borrow moves, how child
// pointers travel with entries at inner levels, merges that climb to the root
// and shrink it, the position a shrink leaves, and damaged files that break
// the fill rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "karvo.h"
#include "support/index_fixture.h"
#include "support/removal_check.h"
#include "support/test_support.h"

namespace karvo::testing {
namespace {

constexpr int16_t kOrder1 = 300;  // key lengths 247 to 501 give order 1
constexpr int16_t kOrder2 = 200;  // 200 to 246 give order 2
constexpr int16_t kOrder3 = 150;  // 138 to 161 give order 3

// A root at block 2 with the given separators over leaves at blocks 3, 4, ...
IndexLayout TwoLevel(int16_t keyLength, const std::vector<int>& separators,
                     const std::vector<std::vector<int>>& leaves) {
  IndexLayout layout;
  layout.keyLength = keyLength;
  std::vector<std::pair<int, int32_t>> entries;
  for (size_t j = 0; j < separators.size(); ++j)
    entries.emplace_back(separators[j], static_cast<int32_t>(4 + j));
  layout.nodes[2] = Inner(3, entries);
  for (size_t j = 0; j < leaves.size(); ++j)
    layout.nodes[static_cast<int32_t>(3 + j)] = Leaf(leaves[j]);
  return layout;
}

IndexLayout WithFreeChain(IndexLayout layout, std::vector<int32_t> chain) {
  layout.freeChain = std::move(chain);
  return layout;
}

std::vector<RemovalCase> RepairCases() {
  std::vector<RemovalCase> cases;
  // ---- one level: a leaf under the root, order 2 ---------------------------
  cases.push_back(
      {"BorrowFromRightEvensTheLeaves",
       TwoLevel(kOrder2, {20, 40, 80}, {{10, 15}, {30, 35}, {50, 60, 70}, {90, 95}}),
       35,
       {{2, Inner(3, {{20, 4}, {50, 5}, {80, 6}})}, {4, Leaf({30, 40})}, {5, Leaf({60, 70})}},
       {},
       2});
  // The root goes on the chain first, then the absorbed sibling, then the
  // chain as it was.
  cases.push_back({"MergeWithLeftShrinksRoot",
                   WithFreeChain(TwoLevel(kOrder2, {40}, {{10, 20}, {50, 60}}), {5}),
                   60,
                   {{4, Leaf({10, 20, 40, 50})}},
                   {2, 3, 5},
                   4});
  cases.push_back(
      {"FirstChildBorrowsFromRight",
       TwoLevel(kOrder2, {20, 40, 60}, {{10, 11}, {30, 31, 32}, {50, 51}, {70, 71}}),
       10,
       {{2, Inner(3, {{30, 4}, {40, 5}, {60, 6}})}, {3, Leaf({11, 20})}, {4, Leaf({31, 32})}},
       {},
       2});
  cases.push_back({"FirstChildMergesWithRight",
                   TwoLevel(kOrder2, {20, 40, 60}, {{10, 11}, {30, 31}, {50, 51, 52}, {70, 71}}),
                   11,
                   {{2, Inner(3, {{40, 5}, {60, 6}})}, {3, Leaf({10, 20, 30, 31})}},
                   {4},
                   2});
  // The left sibling holds 2 * order and could lend, but only the right one
  // is asked.
  cases.push_back(
      {"MiddleChildMergesWithRightThoughLeftCouldLend",
       TwoLevel(kOrder2, {20, 40, 60}, {{10, 11, 12, 13}, {30, 31}, {50, 51}, {70, 71}}),
       30,
       {{2, Inner(3, {{20, 4}, {60, 6}})}, {4, Leaf({31, 40, 50, 51})}},
       {5},
       2});
  cases.push_back(
      {"SiblingOfTwiceOrderLendsOne",
       TwoLevel(kOrder2, {20, 40, 60}, {{10, 11}, {30, 31}, {50, 51, 52, 53}, {70, 71}}),
       31,
       {{2, Inner(3, {{20, 4}, {50, 5}, {60, 6}})}, {4, Leaf({30, 40})}, {5, Leaf({51, 52, 53})}},
       {},
       2});
  // Separator is the parent's last entry: nothing in the parent moves.
  cases.push_back({"RightMergeUnderLastSeparator",
                   TwoLevel(kOrder2, {20, 40, 60}, {{10, 11}, {30, 31}, {50, 51}, {70, 71}}),
                   50,
                   {{2, Inner(3, {{20, 4}, {40, 5}})}, {5, Leaf({51, 60, 70, 71})}},
                   {6},
                   2});
  cases.push_back(
      {"LastChildBorrowsFromLeft",
       TwoLevel(kOrder2, {20, 40, 60}, {{10, 11}, {30, 31}, {50, 51, 52}, {70, 71}}),
       70,
       {{2, Inner(3, {{20, 4}, {40, 5}, {52, 6}})}, {5, Leaf({50, 51})}, {6, Leaf({60, 71})}},
       {},
       2});
  // The parent's pointer to the absorbed left sibling now names the survivor.
  cases.push_back({"LastChildMergesWithLeft",
                   TwoLevel(kOrder2, {20, 40, 60}, {{10, 11}, {30, 31}, {50, 51}, {70, 71}}),
                   71,
                   {{2, Inner(3, {{20, 4}, {40, 6}})}, {6, Leaf({50, 51, 60, 70})}},
                   {5},
                   2});
  // ---- how many entries a borrow moves, order 3 ----------------------------
  cases.push_back({"Order3SiblingOf4Lends1",
                   TwoLevel(kOrder3, {50}, {{10, 11, 12}, {51, 52, 53, 54}}),
                   12,
                   {{2, Inner(3, {{51, 4}})}, {3, Leaf({10, 11, 50})}, {4, Leaf({52, 53, 54})}},
                   {},
                   2});
  cases.push_back({"Order3SiblingOf5Lends1",
                   TwoLevel(kOrder3, {50}, {{10, 11, 12}, {51, 52, 53, 54, 55}}),
                   12,
                   {{2, Inner(3, {{51, 4}})}, {3, Leaf({10, 11, 50})}, {4, Leaf({52, 53, 54, 55})}},
                   {},
                   2});
  cases.push_back(
      {"Order3RightSiblingOf6Lends2",
       TwoLevel(kOrder3, {50}, {{10, 11, 12}, {51, 52, 53, 54, 55, 56}}),
       12,
       {{2, Inner(3, {{52, 4}})}, {3, Leaf({10, 11, 50, 51})}, {4, Leaf({53, 54, 55, 56})}},
       {},
       2});
  cases.push_back(
      {"Order3LeftSiblingOf6Lends2",
       TwoLevel(kOrder3, {50}, {{10, 11, 12, 13, 14, 15}, {51, 52, 53}}),
       53,
       {{2, Inner(3, {{14, 4}})}, {3, Leaf({10, 11, 12, 13})}, {4, Leaf({15, 50, 51, 52})}},
       {},
       2});
  // A merge under a root of two entries stops there, though the root is left
  // with fewer than order entries.
  cases.push_back({"Order3MergeUnderRootOfTwoStops",
                   TwoLevel(kOrder3, {50, 70}, {{10, 11, 12}, {51, 52, 53}, {71, 72, 73}}),
                   10,
                   {{2, Inner(3, {{70, 5}})}, {3, Leaf({11, 12, 50, 51, 52, 53})}},
                   {4},
                   2});
  // ---- order 1: a removal empties the leaf ---------------------------------
  cases.push_back({"Order1EmptiedLeafBorrowsFromRight",
                   TwoLevel(kOrder1, {10}, {{5}, {15, 20}}),
                   5,
                   {{2, Inner(3, {{15, 4}})}, {3, Leaf({10})}, {4, Leaf({20})}},
                   {},
                   2});
  cases.push_back({"Order1EmptiedLeafBorrowsFromLeft",
                   TwoLevel(kOrder1, {10}, {{1, 5}, {15}}),
                   15,
                   {{2, Inner(3, {{5, 4}})}, {3, Leaf({1})}, {4, Leaf({10})}},
                   {},
                   2});
  cases.push_back({"Order1EmptiedLeafMergesAndRootShrinks",
                   TwoLevel(kOrder1, {10}, {{5}, {15}}),
                   5,
                   {{3, Leaf({10, 15})}},
                   {2, 4},
                   3});

  // ---- inner levels: child pointers travel with the entries ----------------
  {
    // The first borrow one level up: a leaf merge leaves U (block 4) with
    // one entry; S's child 0 becomes the right child of the separator 40 in
    // U, and S's child 0 becomes the old right child of 50.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {
        {2, Inner(3, {{20, 4}, {40, 5}, {80, 6}})},
        {3, Inner(7, {{12, 8}, {15, 9}})},
        {4, Inner(10, {{30, 11}, {35, 12}})},
        {5, Inner(13, {{50, 14}, {60, 15}, {70, 16}})},
        {6, Inner(17, {{85, 18}, {90, 19}})},
        {7, Leaf({10, 11})},
        {8, Leaf({13, 14})},
        {9, Leaf({16, 17})},
        {10, Leaf({21, 22})},
        {11, Leaf({31, 32})},
        {12, Leaf({36, 37})},
        {13, Leaf({41, 42})},
        {14, Leaf({51, 52})},
        {15, Leaf({61, 62})},
        {16, Leaf({71, 72})},
        {17, Leaf({81, 82})},
        {18, Leaf({86, 87})},
        {19, Leaf({91, 92})},
    };
    cases.push_back({"InnerBorrowFromRight",
                     layout,
                     37,
                     {{2, Inner(3, {{20, 4}, {50, 5}, {80, 6}})},
                      {4, Inner(10, {{30, 12}, {40, 13}})},
                      {5, Inner(14, {{60, 15}, {70, 16}})},
                      {12, Leaf({31, 32, 35, 36})}},
                     {11},
                     2});
  }
  {
    // U (block 5) is the root's last child; the right child of S's last
    // entry becomes U's child 0 and U's old child 0 the right child of the
    // separator 60.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {
        {2, Inner(3, {{20, 4}, {60, 5}})},
        {3, Inner(6, {{12, 7}, {15, 8}})},
        {4, Inner(9, {{30, 10}, {40, 11}, {50, 12}})},
        {5, Inner(13, {{70, 14}, {80, 15}})},
        {6, Leaf({10, 11})},
        {7, Leaf({13, 14})},
        {8, Leaf({16, 17})},
        {9, Leaf({21, 22})},
        {10, Leaf({31, 32})},
        {11, Leaf({41, 42})},
        {12, Leaf({51, 52})},
        {13, Leaf({61, 62})},
        {14, Leaf({71, 72})},
        {15, Leaf({81, 82})},
    };
    cases.push_back({"InnerBorrowFromLeft",
                     layout,
                     62,
                     {{2, Inner(3, {{20, 4}, {50, 5}})},
                      {4, Inner(9, {{30, 10}, {40, 11}})},
                      {5, Inner(12, {{60, 13}, {80, 15}})},
                      {13, Leaf({61, 70, 71, 72})}},
                     {14},
                     2});
  }
  {
    // U (block 3) merges with its right sibling: S's child 0 becomes the
    // right child of the separator 40. The root keeps one entry and stays.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {
        {2, Inner(3, {{40, 4}, {80, 5}})},
        {3, Inner(6, {{20, 7}, {30, 8}})},
        {4, Inner(9, {{50, 10}, {60, 11}})},
        {5, Inner(12, {{90, 13}, {95, 14}})},
        {6, Leaf({10, 11})},
        {7, Leaf({21, 22})},
        {8, Leaf({31, 32})},
        {9, Leaf({41, 42})},
        {10, Leaf({51, 52})},
        {11, Leaf({61, 62})},
        {12, Leaf({81, 82})},
        {13, Leaf({91, 92})},
        {14, Leaf({96, 97})},
    };
    cases.push_back({"InnerMergeWithRightUnderRootOfTwo",
                     layout,
                     10,
                     {{2, Inner(3, {{80, 5}})},
                      {3, Inner(6, {{30, 8}, {40, 9}, {50, 10}, {60, 11}})},
                      {6, Leaf({11, 20, 21, 22})}},
                     {4, 7},
                     2});
  }
  {
    // Two merges climb to the root: the leaf merge leaves U (block 4) short,
    // U merges with its left sibling, the root is emptied and U takes its
    // place. U's old child 0 becomes the right child of the separator 40.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {
        {2, Inner(3, {{40, 4}})},
        {3, Inner(5, {{10, 6}, {20, 7}})},
        {4, Inner(8, {{50, 9}, {60, 10}})},
        {5, Leaf({1, 2})},
        {6, Leaf({11, 12})},
        {7, Leaf({21, 22})},
        {8, Leaf({41, 42})},
        {9, Leaf({51, 52})},
        {10, Leaf({61, 62})},
    };
    layout.freeChain = {11};
    cases.push_back(
        {"InnerMergeWithLeftShrinksRoot",
         layout,
         62,
         {{4, Inner(5, {{10, 6}, {20, 7}, {40, 8}, {50, 10}})}, {10, Leaf({51, 52, 60, 61})}},
         {2, 3, 9, 11},
         4});
  }
  {
    // A full binary tree of height 4 with keys 1 to 15 in order: removing 1
    // merges at every level, and the root shrinks.
    IndexLayout layout;
    layout.keyLength = kOrder1;
    layout.nodes = {
        {2, Inner(3, {{8, 4}})},
        {3, Inner(5, {{4, 6}})},
        {4, Inner(7, {{12, 8}})},
        {5, Inner(9, {{2, 10}})},
        {6, Inner(11, {{6, 12}})},
        {7, Inner(13, {{10, 14}})},
        {8, Inner(15, {{14, 16}})},
        {9, Leaf({1})},
        {10, Leaf({3})},
        {11, Leaf({5})},
        {12, Leaf({7})},
        {13, Leaf({9})},
        {14, Leaf({11})},
        {15, Leaf({13})},
        {16, Leaf({15})},
    };
    cases.push_back(
        {"Order1MergesClimbFourLevels",
         layout,
         1,
         {{3, Inner(5, {{8, 7}, {12, 8}})}, {5, Inner(9, {{4, 11}, {6, 12}})}, {9, Leaf({2, 3})}},
         {2, 4, 6, 10},
         3});
  }
  return cases;
}

class RepairCase : public ::testing::TestWithParam<RemovalCase> {
 protected:
  TempDir dir_;
};

TEST_P(RepairCase, LeavesTheExpectedBlocks) { ExpectRemoval(dir_.File("r.idx"), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shapes, RepairCase, ::testing::ValuesIn(RepairCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the position a removal leaves ------------------------------------------

using Entries = std::vector<std::pair<std::string, int32_t>>;

// Calls `step` until it reports no entry, at most `limit` times.
Entries Walk(int32_t (*step)(char*), int keyLength, size_t limit) {
  Entries seen;
  std::vector<char> key(static_cast<size_t>(keyLength) + 1);
  for (size_t calls = 0; calls < limit; ++calls) {
    const int32_t record = step(key.data());
    if (record == -1) break;
    std::string text(key.data(), static_cast<size_t>(keyLength));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    seen.emplace_back(text, record);
  }
  return seen;
}

// The removal case, with 150 more free blocks behind its free chain: more
// than the path has levels, should a move take the chain for a subtree.
IndexLayout WithLongFreeChain(IndexLayout layout) {
  int32_t next = layout.nodes.rbegin()->first + 1;
  for (int32_t block : layout.freeChain) next = std::max(next, block + 1);
  for (int k = 0; k < 150; ++k) layout.freeChain.push_back(next + k);
  return layout;
}

class PositionAfterRemoval : public ::testing::TestWithParam<std::tuple<RemovalCase, bool>> {
 protected:
  TempDir dir_;
};

// Stepping on from where a removal ended, in either direction, reports a run
// of the index's own entries in order and reaches the end: the run forward
// is a tail of the index, the run backward a head, and between them they
// miss at most the one entry the position stands on. In particular no move
// reads the block of a root that a merge freed, nor follows the free chain.
TEST_P(PositionAfterRemoval, MovesReportOnlyEntriesOfTheIndex) {
  const auto& [c, longChain] = GetParam();
  const IndexLayout layout = longChain ? WithLongFreeChain(c.before) : c.before;
  const std::string path = dir_.File("p.idx");
  const std::string key = NumKey(c.remove);
  const size_t limit = 2 * layout.nodes.size() * 4 + 10;

  WriteFixture(path, layout);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTDELETEKEY(key.c_str(), c.remove), KARVO_TRUE);
  const Entries forward = Walk(BTGETNEXTINDEX, layout.keyLength, limit);
  BTCLOSEINDEX();
  const Entries all = EntriesInOrder(path);
  ExpectVerified(path);

  WriteFixture(path, layout);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTDELETEKEY(key.c_str(), c.remove), KARVO_TRUE);
  Entries backward = Walk(BTGETPREVIOUSINDEX, layout.keyLength, limit);
  BTCLOSEINDEX();
  std::reverse(backward.begin(), backward.end());

  ASSERT_LE(forward.size(), all.size());
  ASSERT_LE(backward.size(), all.size());
  EXPECT_TRUE(std::equal(forward.begin(), forward.end(), all.end() - forward.size()))
      << "forward run is not a tail of the index";
  EXPECT_TRUE(std::equal(backward.begin(), backward.end(), all.begin()))
      << "backward run is not a head of the index";
  const size_t between =
      all.size() - forward.size() - std::min(all.size() - forward.size(), backward.size());
  EXPECT_LE(between, 1u) << forward.size() << " forward and " << backward.size() << " backward of "
                         << all.size();
  EXPECT_LE(backward.size() + forward.size(), all.size());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PositionAfterRemoval,
                         ::testing::Combine(::testing::ValuesIn(RepairCases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_LongFreeChain" : "");
                         });

// ---- damaged files --------------------------------------------------------

struct DamageCase {
  std::string name;
  IndexLayout layout;  // a file that breaks the fill rules or the tree shape
  int remove = 0;
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamagedRemoval : public ::testing::TestWithParam<DamageCase> {
 protected:
  TempDir dir_;
};

// Block numbers (1 = the header) whose bytes differ between two images of
// a file.
std::vector<int32_t> ChangedBlocks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<int32_t> changed;
  const size_t blocks = std::max(a.size(), b.size()) / 1024;
  for (size_t k = 0; k < blocks; ++k) {
    const size_t from = k * 1024;
    if (from + 1024 > a.size() || from + 1024 > b.size() ||
        !std::equal(a.begin() + from, a.begin() + from + 1024, b.begin() + from))
      changed.push_back(static_cast<int32_t>(k + 1));
  }
  return changed;
}

// A removal that cannot be carried through is refused as a whole: FALSE,
// and the file keeps every byte, header included, so the FALSE tells the
// truth and the entry is still found.
TEST_P(DamagedRemoval, IsRefusedWithTheFileUnchanged) {
  const DamageCase& c = GetParam();
  const std::string path = dir_.File("d.idx");
  const std::string key = NumKey(c.remove);
  WriteFixture(path, c.layout);
  const std::vector<uint8_t> before = ReadBytes(path);

  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTDELETEKEY(key.c_str(), c.remove), KARVO_FALSE);
  EXPECT_EQ(ChangedBlocks(before, ReadBytes(path)), std::vector<int32_t>{}) << "while open";
  EXPECT_EQ(BTFINDKEY(key.c_str()), c.remove);
  BTCLOSEINDEX();

  EXPECT_EQ(ChangedBlocks(before, ReadBytes(path)), std::vector<int32_t>{}) << "after close";
  for (const auto& [block, node] : c.layout.nodes)
    EXPECT_EQ(NodeAt(path, block), node) << "block " << block;
}

// Leaves at 3, 4, 5 under a root of 20 and 40; leaf 4 holds one entry,
// fewer than order 2.
IndexLayout ShortMiddleLeaf() { return TwoLevel(kOrder2, {20, 40}, {{10, 11}, {30}, {50, 51}}); }

std::vector<DamageCase> RefusedBeforeAnyWrite() {
  return {
      {"LeafBelowOrderBeforeTheRemoval", ShortMiddleLeaf(), 30},
  };
}

std::vector<DamageCase> RefusedOnTheRepairPath() {
  std::vector<DamageCase> cases;
  cases.push_back({"SiblingBelowOrder", ShortMiddleLeaf(), 10});
  // The inner entry 20 would take the key of its successor 30, whose leaf
  // cannot lose an entry.
  cases.push_back({"InnerEntryWhoseSuccessorLeafIsShort", ShortMiddleLeaf(), 20});
  {
    IndexLayout layout;  // both child pointers of the root name block 3
    layout.keyLength = kOrder2;
    layout.nodes = {{2, Inner(3, {{20, 3}})}, {3, Leaf({10, 11})}};
    cases.push_back({"SiblingIsTheNodeItself", layout, 10});
  }
  {
    IndexLayout layout;  // a leaf beside an inner node: leaves on two levels
    layout.keyLength = kOrder2;
    layout.nodes = {
        {2, Inner(3, {{20, 4}})}, {3, Leaf({10, 11})}, {4, Inner(5, {{40, 6}, {45, 7}})},
        {5, Leaf({30, 31})},      {6, Leaf({41, 42})}, {7, Leaf({46, 47})}};
    cases.push_back({"SiblingOnAnotherLevel", layout, 10});
  }
  {
    IndexLayout layout;  // the inner node 3 holds one entry, fewer than order 2
    layout.keyLength = kOrder2;
    layout.nodes = {
        {2, Inner(3, {{40, 4}})}, {3, Inner(5, {{20, 6}})}, {4, Inner(7, {{60, 8}, {80, 9}})},
        {5, Leaf({10, 11})},      {6, Leaf({21, 22})},      {7, Leaf({41, 42})},
        {8, Leaf({61, 62})},      {9, Leaf({81, 82})}};
    cases.push_back({"ParentBelowOrder", layout, 10});
  }
  {
    // The leaf merge below block 3 goes through; block 3 is then short and
    // its sibling, block 4, holds one entry, fewer than order 2.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {{2, Inner(3, {{40, 4}})}, {3, Inner(5, {{20, 6}, {30, 7}})},
                    {4, Inner(8, {{60, 9}})}, {5, Leaf({10, 11})},
                    {6, Leaf({21, 22})},      {7, Leaf({31, 32})},
                    {8, Leaf({41, 42})},      {9, Leaf({61, 62})}};
    cases.push_back({"InnerSiblingBelowOrderOneLevelUp", layout, 10});
  }
  {
    // The root's right child pointer names the root itself; block 3, short
    // after the leaf merge, would take the root for its sibling.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {{2, Inner(3, {{40, 2}})},
                    {3, Inner(5, {{20, 6}, {30, 7}})},
                    {5, Leaf({10, 11})},
                    {6, Leaf({21, 22})},
                    {7, Leaf({31, 32})}};
    cases.push_back({"InnerSiblingIsTheRoot", layout, 10});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRemoval, ::testing::ValuesIn(RefusedBeforeAnyWrite()),
                         [](const auto& info) { return info.param.name; });
// These are found only on the repair path above the leaf, which is read in
// full before the leaf is written.
INSTANTIATE_TEST_SUITE_P(RepairPath, DamagedRemoval, ::testing::ValuesIn(RefusedOnTheRepairPath()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvo::testing
