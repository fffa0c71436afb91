// Deletion through BTDELETEKEY: which entry goes, how a leaf closes the gap,
// how an inner entry takes its successor's key and record, what the file and
// its header show afterwards, where the position is left, and a run of mixed
// additions and deletions against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "karvo.h"
#include "support/index_fixture.h"
#include "support/removal_check.h"
#include "support/test_support.h"

namespace karvo::testing {
namespace {

constexpr int16_t kOrder2 = 200;  // key lengths 200 to 246 give order 2

using Entries = std::vector<std::pair<std::string, int32_t>>;

IndexLayout RootLeaf(const std::vector<int>& keys) {
  IndexLayout layout;
  layout.keyLength = kOrder2;
  layout.nodes = {{2, Leaf(keys)}};
  return layout;
}

// Root 30 over the leaves 10 20 (block 3) and 40 50 60 (block 4).
IndexLayout RootOverTwoLeaves() {
  IndexLayout layout;
  layout.keyLength = kOrder2;
  layout.nodes = {{2, Inner(3, {{30, 4}})}, {3, Leaf({10, 20})}, {4, Leaf({40, 50, 60})}};
  return layout;
}

std::vector<RemovalCase> RemovalCases() {
  std::vector<RemovalCase> cases;
  cases.push_back(
      {"FirstEntryOfALeaf", RootLeaf({10, 20, 30, 40}), 10, {{2, Leaf({20, 30, 40})}}, {}, 2});
  cases.push_back(
      {"MiddleEntryOfALeaf", RootLeaf({10, 20, 30, 40}), 30, {{2, Leaf({10, 20, 40})}}, {}, 2});
  cases.push_back(
      {"LastEntryOfALeaf", RootLeaf({10, 20, 30, 40}), 40, {{2, Leaf({10, 20, 30})}}, {}, 2});
  // A root leaf is never repaired, down to no entry at all.
  cases.push_back({"OnlyEntryOfTheIndex", RootLeaf({10}), 10, {{2, Leaf({})}}, {}, 2});
  cases.push_back(
      {"LeafAboveOrderIsNotRepaired", RootOverTwoLeaves(), 50, {{4, Leaf({40, 60})}}, {}, 2});
  // The inner entry takes key and record of its successor, 40; the leaf
  // that held the successor keeps order entries.
  cases.push_back({"InnerEntryTakesItsSuccessor",
                   RootOverTwoLeaves(),
                   30,
                   {{2, Inner(3, {{40, 4}})}, {4, Leaf({50, 60})}},
                   {},
                   2});
  {
    // The successor's leaf falls short and merges with its right sibling.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {{2, Inner(3, {{30, 4}, {70, 5}})},
                    {3, Leaf({10, 20})},
                    {4, Leaf({40, 50})},
                    {5, Leaf({80, 90})}};
    cases.push_back({"InnerEntrySuccessorLeafRepaired",
                     layout,
                     30,
                     {{2, Inner(3, {{40, 4}})}, {4, Leaf({50, 70, 80, 90})}},
                     {5},
                     2});
  }
  {
    // The root entry 40 takes 41 from two levels down; the leaf merge makes
    // block 4 short, which merges with its left sibling, and the root goes:
    // the separator that comes down is the successor 41.
    IndexLayout layout;
    layout.keyLength = kOrder2;
    layout.nodes = {{2, Inner(3, {{40, 4}})},
                    {3, Inner(5, {{20, 6}, {30, 7}})},
                    {4, Inner(8, {{60, 9}, {80, 10}})},
                    {5, Leaf({10, 11})},
                    {6, Leaf({21, 22})},
                    {7, Leaf({31, 32})},
                    {8, Leaf({41, 42})},
                    {9, Leaf({61, 62})},
                    {10, Leaf({81, 82})}};
    cases.push_back(
        {"InnerEntryRemovalClimbsToTheRoot",
         layout,
         40,
         {{4, Inner(5, {{20, 6}, {30, 7}, {41, 8}, {80, 10}})}, {8, Leaf({42, 60, 61, 62})}},
         {2, 3, 9},
         4,
         Inner(0, {{41, 4}})});
  }
  return cases;
}

class Removal : public ::testing::TestWithParam<RemovalCase> {
 protected:
  TempDir dir_;
};

TEST_P(Removal, LeavesTheExpectedBlocks) { ExpectRemoval(dir_.File("r.idx"), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, Removal, ::testing::ValuesIn(RemovalCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Removal, OfTheOnlyEntryLeavesAnEmptyIndex) {
  TempDir dir;
  const std::string path = dir.File("e.idx");
  WriteFixture(path, RootLeaf({10}));
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTDELETEKEY(NumKey(10).c_str(), 10), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(NumKey(10).c_str()), -1);
  char key[kOrder2];
  EXPECT_EQ(BTGETFIRSTKEY(key), -1);
  EXPECT_EQ(BTGETLASTKEY(key), -1);
  BTCLOSEINDEX();
  EXPECT_EQ(HeaderOf(path).keyCount, 0);
  EXPECT_EQ(NodeAt(path, 2), Leaf({}));
  ExpectVerified(path);
}

// ---- which entry goes -------------------------------------------------------

// Entries with the key K and the record numbers 7, 8 and 9, as one leaf, or
// split with 8 in the root and 7 and 9 in the leaves on either side.
IndexLayout EqualKeysInOneLeaf() {
  IndexLayout layout;
  layout.keyLength = kOrder2;
  layout.nodes = {{2, NodeImage{0, {{"K", 7, 0}, {"K", 8, 0}, {"K", 9, 0}}}}};
  return layout;
}

IndexLayout EqualKeysAcrossASplit() {
  IndexLayout layout;
  layout.keyLength = kOrder2;
  layout.nodes = {{2, NodeImage{3, {{"K", 8, 4}}}},
                  {3, NodeImage{0, {{"A", 1, 0}, {"K", 7, 0}}}},
                  {4, NodeImage{0, {{"K", 9, 0}, {"Z", 2, 0}}}}};
  return layout;
}

struct EqualKeyCase {
  std::string name;
  IndexLayout layout;
  int32_t record;
  int32_t result;
  std::vector<int32_t> recordsAfter;  // of the entries with key K, in order
};

void PrintTo(const EqualKeyCase& c, std::ostream* out) { *out << c.name; }

class EqualKeys : public ::testing::TestWithParam<EqualKeyCase> {
 protected:
  TempDir dir_;
};

// Only the entry with both the key and the record number goes; a record
// number no entry with the key carries changes nothing at all.
TEST_P(EqualKeys, RemoveOnlyThePairGiven) {
  const EqualKeyCase& c = GetParam();
  const std::string path = dir_.File("k.idx");
  WriteFixture(path, c.layout);
  const std::vector<uint8_t> before = ReadBytes(path);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTDELETEKEY("K", c.record), c.result);
  BTCLOSEINDEX();

  std::vector<int32_t> records;
  for (const auto& [key, record] : EntriesInOrder(path))
    if (key == "K") records.push_back(record);
  EXPECT_EQ(records, c.recordsAfter);
  if (c.result == KARVO_FALSE) {
    EXPECT_EQ(ReadBytes(path), before) << "a refused deletion changed the file";
  } else {
    EXPECT_EQ(HeaderOf(path).keyCount, static_cast<int32_t>(EntriesInOrder(path).size()));
  }
  ExpectVerified(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EqualKeys,
    ::testing::Values(
        EqualKeyCase{"MiddleOfOneLeaf", EqualKeysInOneLeaf(), 8, KARVO_TRUE, {7, 9}},
        EqualKeyCase{"FirstOfOneLeaf", EqualKeysInOneLeaf(), 7, KARVO_TRUE, {8, 9}},
        // The walk over the key runs off the end of the index.
        EqualKeyCase{"AbsentRecordInOneLeaf", EqualKeysInOneLeaf(), 10, KARVO_FALSE, {7, 8, 9}},
        EqualKeyCase{"InnerOneAcrossASplit", EqualKeysAcrossASplit(), 8, KARVO_TRUE, {7, 9}},
        EqualKeyCase{"LeftOneAcrossASplit", EqualKeysAcrossASplit(), 7, KARVO_TRUE, {8, 9}},
        EqualKeyCase{"RightOneAcrossASplit", EqualKeysAcrossASplit(), 9, KARVO_TRUE, {7, 8}},
        // The walk over the key stops at the greater key Z.
        EqualKeyCase{
            "AbsentRecordAcrossASplit", EqualKeysAcrossASplit(), 10, KARVO_FALSE, {7, 8, 9}}),
    [](const auto& info) { return info.param.name; });

struct FittedKeyCase {
  const char* name;
  int16_t keyLength;
  const char* added;
  const char* deleted;
  bool removes;
};

// The key given is fitted like every key: padded with blanks or cut.
TEST(Removal, FitsTheKeyGiven) {
  const FittedKeyCase cases[] = {
      {"ShorterKeyFindsThePaddedEntry", kOrder2, "AB", "AB", true},
      {"TrailingBlanksAreTheSameKey", kOrder2, "AB", "AB ", true},
      {"PaddedEntryAddedWithBlanks", kOrder2, "AB  ", "AB", true},
      {"LongerKeyIsCut", 4, "ABCD", "ABCDEF", true},
      {"AnotherKeyRemovesNothing", 4, "AB", "ABC", false},
      {"EmptyKeyIsAllBlanks", 4, "", "    ", true},
  };
  TempDir dir;
  for (const FittedKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".idx");
    ASSERT_EQ(BTCREATE(path.c_str(), c.keyLength, 0), KARVO_TRUE);
    ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
    ASSERT_EQ(BTADDKEY(c.added, 5), KARVO_TRUE);
    EXPECT_EQ(BTDELETEKEY(c.deleted, 5), c.removes ? KARVO_TRUE : KARVO_FALSE);
    EXPECT_EQ(BTFINDKEY(c.added), c.removes ? -1 : 5);
    BTCLOSEINDEX();
    EXPECT_EQ(HeaderOf(path).keyCount, c.removes ? 0 : 1);
    ExpectVerified(path);
  }
}

TEST(Removal, IsRefusedWithoutAnIndexOrAKey) {
  TempDir dir;
  const std::string path = dir.File("n.idx");
  BTCLOSEINDEX();
  EXPECT_EQ(BTDELETEKEY("A", 1), KARVO_FALSE);
  ASSERT_EQ(BTCREATE(path.c_str(), 4, 0), KARVO_TRUE);
  EXPECT_EQ(BTDELETEKEY("A", 1), KARVO_FALSE) << "created indexes are left closed";
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTADDKEY("A", 1), KARVO_TRUE);
  EXPECT_EQ(BTDELETEKEY(nullptr, 1), KARVO_FALSE);
  EXPECT_EQ(BTFINDKEY("A"), 1);
  BTCLOSEINDEX();
  EXPECT_EQ(BTDELETEKEY("A", 1), KARVO_FALSE);
  EXPECT_EQ(HeaderOf(path).keyCount, 1);
  ExpectVerified(path);
}

// ---- the header and the file -------------------------------------------------

// The header reaches the file at the end of every call that changes it, so
// keyCount is current between calls, not only after a close.
TEST(Removal, KeyCountIsExactAtEveryClose) {
  TempDir dir;
  const std::string path = dir.File("c.idx");
  ASSERT_EQ(BTCREATE(path.c_str(), kOrder2, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  constexpr int kKeys = 40;
  for (int k = 0; k < kKeys; ++k) ASSERT_EQ(BTADDKEY(NumKey(k).c_str(), k), KARVO_TRUE);
  for (int k = 0; k < kKeys; ++k) {
    const int victim = (k * 17) % kKeys;  // visits every key once, all over the tree
    ASSERT_EQ(BTDELETEKEY(NumKey(victim).c_str(), victim), KARVO_TRUE) << victim;
    EXPECT_EQ(BTDELETEKEY(NumKey(victim).c_str(), victim), KARVO_FALSE) << victim;
    BTCLOSEINDEX();
    EXPECT_EQ(HeaderOf(path).keyCount, kKeys - 1 - k) << "after removing " << victim;
    ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  }
  BTCLOSEINDEX();
  const HeaderImage header = HeaderOf(path);
  EXPECT_EQ(header.keyCount, 0);
  EXPECT_EQ(header.nodesInUse, 1);
  EXPECT_EQ(NodeAt(path, header.rootNode), Leaf({}));
  ExpectVerified(path);
}

// Blocks that merges free are taken again before the file grows.
TEST(Removal, FreedBlocksAreReusedBeforeTheFileGrows) {
  TempDir dir;
  const std::string path = dir.File("g.idx");
  ASSERT_EQ(BTCREATE(path.c_str(), kOrder2, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  for (int k = 0; k < 300; ++k) ASSERT_EQ(BTADDKEY(NumKey(k).c_str(), k), KARVO_TRUE);
  for (int k = 0; k < 300; k += 3) ASSERT_EQ(BTDELETEKEY(NumKey(k).c_str(), k), KARVO_TRUE);
  for (int k = 1; k < 300; k += 3) ASSERT_EQ(BTDELETEKEY(NumKey(k).c_str(), k), KARVO_TRUE);
  ASSERT_NE(HeaderOf(path).freeListHead, 0) << "the deletions freed no block";

  int addsWhileChainNonEmpty = 0;
  for (int k = 0; k < 300; k += 3) {
    const HeaderImage before = HeaderOf(path);
    const int64_t size = FileSize(path);
    ASSERT_EQ(BTADDKEY(NumKey(k).c_str(), k), KARVO_TRUE);
    if (before.freeListHead != 0) {
      ++addsWhileChainNonEmpty;
      EXPECT_EQ(FileSize(path), size) << "grew while block " << before.freeListHead << " was free";
      EXPECT_EQ(HeaderOf(path).nextNewNode, before.nextNewNode);
    }
  }
  EXPECT_GT(addsWhileChainNonEmpty, 0);
  BTCLOSEINDEX();
  ExpectVerified(path);
}

// ---- the position -----------------------------------------------------------

struct PositionCase {
  const char* name;
  IndexLayout layout;
  int remove;
  int32_t previous;  // what BTGETPREVIOUSINDEX reports next, -1 for none
};

// Without a repair the position stays on the removed entry's slot, so the
// step back reports the entry that stood before it.
TEST(Removal, StepBackReportsTheEntryBeforeTheRemovedOne) {
  const PositionCase cases[] = {
      {"MiddleOfARootLeaf", RootLeaf({10, 20, 30, 40}), 30, 20},
      {"LastOfARootLeaf", RootLeaf({10, 20, 30, 40}), 40, 30},
      {"FirstOfTheIndex", RootLeaf({10, 20, 30, 40}), 10, -1},
      {"FirstOfALeafStepsBackToTheSeparator", RootOverTwoLeaves(), 40, 30},
      {"LastOfALeafBelowTheRoot", RootOverTwoLeaves(), 60, 50},
  };
  TempDir dir;
  const std::string path = dir.File("p.idx");
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFixture(path, c.layout);
    ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
    ASSERT_EQ(BTDELETEKEY(NumKey(c.remove).c_str(), c.remove), KARVO_TRUE);
    char key[kOrder2];
    EXPECT_EQ(BTGETPREVIOUSINDEX(key), c.previous);
    if (c.previous != -1) {
      EXPECT_EQ(std::string(key, 3), NumKey(c.previous));
    }
    BTCLOSEINDEX();
    ExpectVerified(path);
  }
}

// ---- mixed additions and deletions against a model ----------------------------

// The model: entries in key order, equal keys in the order they were added.
class Model {
 public:
  void Add(const std::string& key, int32_t record) {
    const auto at =
        std::upper_bound(entries_.begin(), entries_.end(), key,
                         [](const std::string& k, const auto& e) { return k < e.first; });
    entries_.insert(at, {key, record});
  }
  // Removes the first entry in order with both values; false when none.
  bool Remove(const std::string& key, int32_t record) {
    const auto at = std::find(entries_.begin(), entries_.end(), std::make_pair(key, record));
    if (at == entries_.end()) return false;
    entries_.erase(at);
    return true;
  }
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

Entries ReadAllThroughTheLibrary(int keyLength) {
  Entries seen;
  std::vector<char> key(static_cast<size_t>(keyLength) + 1);
  for (int32_t r = BTGETFIRSTKEY(key.data()); r != -1; r = BTGETNEXTINDEX(key.data())) {
    std::string text(key.data(), static_cast<size_t>(keyLength));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    seen.emplace_back(text, r);
  }
  return seen;
}

uint64_t SeedFromEnvironment(uint64_t fallback) {
  const char* text = std::getenv("KARVO_TEST_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Random additions and deletions, with few distinct keys and record numbers
// so that equal keys and repeated pairs are common. Set KARVO_TEST_SEED to
// replay a seed.
TEST(Removal, MixedWithAdditionsMatchesAModel) {
  const int16_t keyLengths[] = {300, kOrder2, 150, 40};  // orders 1, 2, 3, 10
  TempDir dir;
  for (const int16_t keyLength : keyLengths) {
    const uint64_t seed = SeedFromEnvironment(20261222 + static_cast<uint64_t>(keyLength));
    SCOPED_TRACE("keyLength " + std::to_string(keyLength) +
                 ", KARVO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    const std::string path = dir.File("m" + std::to_string(keyLength) + ".idx");
    ASSERT_EQ(BTCREATE(path.c_str(), keyLength, 0), KARVO_TRUE);
    ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
    Model model;
    for (int op = 0; op < 3000; ++op) {
      const std::string key = NumKey(static_cast<int>(random() % 120));
      const auto record = static_cast<int32_t>(random() % 4);
      // Deletions win slightly in the second half, so the tree also shrinks.
      const bool add = random() % 100 < (op < 1500 ? 60u : 40u);
      if (add) {
        ASSERT_EQ(BTADDKEY(key.c_str(), record), KARVO_TRUE) << "op " << op;
        model.Add(key, record);
      } else {
        const bool present = model.Remove(key, record);
        ASSERT_EQ(BTDELETEKEY(key.c_str(), record), present ? KARVO_TRUE : KARVO_FALSE)
            << "op " << op << " delete " << key << "/" << record;
      }
      if (op % 250 == 0) {
        ASSERT_EQ(ReadAllThroughTheLibrary(keyLength), model.entries()) << "op " << op;
        BTCLOSEINDEX();
        ASSERT_EQ(HeaderOf(path).keyCount, static_cast<int32_t>(model.entries().size()));
        ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
      }
    }
    ASSERT_EQ(ReadAllThroughTheLibrary(keyLength), model.entries());
    BTCLOSEINDEX();
    EXPECT_EQ(EntriesInOrder(path), model.entries());
    EXPECT_EQ(HeaderOf(path).keyCount, static_cast<int32_t>(model.entries().size()));
    ExpectVerified(path);
  }
}

}  // namespace
}  // namespace karvo::testing
