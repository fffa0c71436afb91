// BTFINDKEY and the position it leaves: key fitting, the byte order of
// keys, the first of several equal keys wherever the splits put them, keys
// that stand only in inner nodes, and what the INDEX moves do next.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "karvo.h"
#include "support/index_fixture.h"

namespace {

using karvo::testing::BlockOf;
using karvo::testing::EntriesInOrder;
using karvo::testing::FileSize;
using karvo::testing::Fit;
using karvo::testing::I32At;
using karvo::testing::RecordOffset;
using karvo::testing::TempDir;
using karvo::testing::engine::Landing;
using karvo::testing::engine::Nowhere;
using karvo::testing::engine::ScratchIndex;

// Order 1 (key length 247) with the keys 1 to 7 added in ascending order
// gives three levels: 4 alone in the root, 2 and 6 in the inner nodes, the
// odd keys in the leaves (the insertion tests check the blocks). Record
// numbers are ten times the key.
void AddOneToSeven(const ScratchIndex& index) {
  for (int k = 1; k <= 7; ++k) index.AddAll({{std::to_string(k), 10 * k}});
}

TEST(Search, NewIndexFindsNothingAndCreatesItsRootBlock) {
  ScratchIndex index(10, false);
  ASSERT_EQ(FileSize(index.path()), 1024);
  EXPECT_EQ(BTFINDKEY("anything"), -1);
  // The root comes into being as a zero block on its first load, even in a
  // call that only reads.
  EXPECT_EQ(FileSize(index.path()), 2048);
  EXPECT_EQ(BlockOf(index.path(), 2), std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(index.Next(), Nowhere());
}

TEST(Search, KeysAreFittedToTheKeyLength) {
  ScratchIndex index(4, false);
  index.AddAll({{"AB", 1}, {"ABCDEF", 2}, {"", 3}, {"XYZW", 4}});
  struct Case {
    const char* text;
    int32_t record;
  } cases[] = {
      {"AB", 1},   {"AB ", 1},     {"AB  ", 1},  {"AB    x", 1},  // padded
      {"ABCD", 2}, {"ABCDxyz", 2},                                // cut
      {"", 3},     {"    ", 3},    {" ", 3},                      // all blanks
      {"XYZW", 4}, {"XYZ", -1},    {"AB\t", -1}, {"ab", -1},      // exact bytes only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BTFINDKEY(c.text), c.record) << "\"" << c.text << "\"";
  }
  index.Close();
  // Stored as fitted: blank-padded or cut, in key order.
  const std::vector<uint8_t> root = BlockOf(index.path(), 2);
  ASSERT_EQ(root[0], 4);
  const char* stored[] = {"    ", "AB  ", "ABCD", "XYZW"};
  for (ptrdiff_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(root.begin() + 5 + i * 12, root.begin() + 9 + i * 12), stored[i]);
  }
}

// Keys compare as unsigned bytes: blank, digits, capitals, small letters,
// then the bytes from 0x80 up.
TEST(Search, KeysOrderAsUnsignedBytes) {
  ScratchIndex index(2, false);
  const std::vector<std::string> sorted = {" A", "0", "9", "A",    "AA",   "AB",
                                           "Z",  "a", "z", "\x80", "\xe9", "\xff"};
  for (size_t k : {5u, 11u, 0u, 7u, 3u, 9u, 1u, 10u, 4u, 8u, 2u, 6u}) {
    index.AddAll({{sorted[k], static_cast<int32_t>(k)}});
  }
  std::vector<Landing> expected;
  for (size_t k = 0; k < sorted.size(); ++k) {
    expected.push_back(index.On(sorted[k], static_cast<int32_t>(k)));
  }
  EXPECT_EQ(index.Walk(), expected);
  EXPECT_EQ(BTFINDKEY("\xe9"), 10);
  EXPECT_EQ(index.NextKey("A"), index.On("AA", 4)) << "'A ' sorts before 'AA'";
  EXPECT_EQ(index.NextKey("AB"), index.On("Z", 6));
  EXPECT_EQ(index.PreviousKey("a"), index.On("Z", 6)) << "capitals sort before small letters";
}

// Three entries with one key, records 7, 8 and 9: found as 7 and listed in
// the order added, wherever the splits have put them.
TEST(Search, EqualKeysAreFoundAsTheFirstAddedAndListedInOrder) {
  struct Layout {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> adds;
  } layouts[] = {
      {"all in one leaf", {{"A", 1}, {"X", 7}, {"X", 8}, {"X", 9}, {"Z", 2}}},
      // A, X7, X8, Z fill the root; X9 splits it and X8 moves up.
      {"8 in the root, 7 and 9 in the leaves either side",
       {{"A", 1}, {"X", 7}, {"X", 8}, {"Z", 2}, {"X", 9}}},
      // A, B, X7, X8 fill the root; X9 splits it and X7 moves up.
      {"7 in the root, 8 and 9 in the right leaf",
       {{"A", 1}, {"B", 3}, {"X", 7}, {"X", 8}, {"X", 9}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ScratchIndex index(200, false);
    index.AddAll(layout.adds);
    EXPECT_EQ(BTFINDKEY("X"), 7);
    EXPECT_EQ(index.Next(), index.On("X", 8));
    EXPECT_EQ(index.Next(), index.On("X", 9));
    EXPECT_EQ(BTFINDKEY("X"), 7);
    EXPECT_NE(index.Previous().written, Fit("X", 200)) << "nothing with the key before 7";
    EXPECT_EQ(index.PreviousKey("Y"), index.On("X", 9)) << "the last added";
    EXPECT_EQ(index.NextKey("W"), index.On("X", 7));
  }
}

// Where BTFINDKEY leaves the position, seen through the INDEX moves: on the
// entry found; after a miss on the first greater key; past the greatest key,
// no position.
TEST(Search, PositionAfterFindInAThreeLevelTree) {
  ScratchIndex index(247, false);
  AddOneToSeven(index);
  struct Case {
    const char* name;
    const char* key;
    int32_t result;
    Landing next;
    Landing previous;
  } cases[] = {
      {"hit in the root", "4", 40, index.On("5", 50), index.On("3", 30)},
      {"hit in an inner node", "2", 20, index.On("3", 30), index.On("1", 10)},
      {"hit in a leaf", "7", 70, Nowhere(), index.On("6", 60)},
      {"miss just below a root key", "35", -1, index.On("5", 50), index.On("3", 30)},
      {"miss between two leaf keys", "55", -1, index.On("7", 70), index.On("5", 50)},
      {"miss below every key", "0", -1, index.On("2", 20), Nowhere()},
      {"miss above every key", "8", -1, index.On("1", 10), index.On("7", 70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BTFINDKEY(c.key), c.result);
    EXPECT_EQ(index.Next(), c.next);
    EXPECT_EQ(BTFINDKEY(c.key), c.result);
    EXPECT_EQ(index.Previous(), c.previous);
  }
}

// Any 32-bit record number is stored and returned unchanged.
TEST(Search, RecordNumbersAreStoredUnchanged) {
  ScratchIndex index(1, true);
  const std::pair<const char*, int32_t> entries[] = {
      {"a", 0}, {"b", -1}, {"c", -2}, {"d", INT32_MIN}, {"e", INT32_MAX}, {"f", 0x01020304}};
  for (const auto& [key, record] : entries) {
    ASSERT_EQ(BTADDKEY(key, record), KARVO_TRUE);
  }
  for (const auto& [key, record] : entries) {
    EXPECT_EQ(BTFINDKEY(key), record) << key;
  }
  index.Close();
  const std::vector<uint8_t> root = BlockOf(index.path(), 2);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(I32At(root, RecordOffset(1, i)), entries[i - 1].second) << "entry " << i;
  }
  EXPECT_EQ(root[RecordOffset(1, 6)], 0x04) << "little-endian";
}

TEST(Search, EmptyKeysAllMatchTheFirstEntry) {
  ScratchIndex index(0, false);
  index.AddAll({{"", 5}, {"x", 6}, {"", 7}});
  EXPECT_EQ(BTFINDKEY(""), 5);
  EXPECT_EQ(BTFINDKEY("any text at all"), 5);
  EXPECT_EQ(index.Next(), index.On("", 6));
}

// A run of ascending adds lets the next search start where the last one
// went; the calls between them must still be answered as from the root: a
// find of a key that stands in an inner node (the first of its entries),
// an add of a key equal to the last one or below the current leaf, a find
// of a key just past the last. Inside one transaction, where each add edits
// the staged leaf in place, and with every call its own change.
TEST(Search, CallsBetweenAscendingAddsAreAnsweredAsFromTheRoot) {
  struct Case {
    const char* name;
    int keyLength;  // 247: order 1, a tree of many levels
    bool unique;
    bool inTransaction;
  } cases[] = {
      {"unique, order 1, transaction", 247, true, true},
      {"duplicates, order 1, transaction", 247, false, true},
      {"unique, 16-byte keys, transaction", 16, true, true},
      {"duplicates, 16-byte keys, each call a change", 16, false, false},
      {"duplicates, order 1, each call a change", 247, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("run.idx");
    ASSERT_EQ(karvo_create(path.c_str(), c.keyLength, c.unique ? 1 : 0), KARVO_OK);
    KarvoIndex* index = nullptr;
    ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &index), KARVO_OK);
    if (c.inTransaction) {
      ASSERT_EQ(karvo_begin(index), KARVO_OK);
    }
    std::multimap<std::string, int32_t> model;
    int32_t nextRecord = 1;
    const auto key = [&](int k, const char* tail = "") {
      char text[32];
      std::snprintf(text, sizeof text, "%05d%s", k, tail);
      return Fit(text, c.keyLength);
    };
    const auto add = [&](const std::string& k) {
      const int32_t record = nextRecord++;
      const bool present = model.count(k) > 0;
      const KarvoStatus added = karvo_add(index, k.data(), k.size(), record);
      if (c.unique && present) {
        EXPECT_EQ(added, KARVO_KEY_PRESENT) << k;
      } else {
        EXPECT_EQ(added, KARVO_OK) << k;
        model.emplace(k, record);  // after its equals, as the index places it
      }
    };
    const auto find = [&](const std::string& k) {
      int32_t record = -1;
      const KarvoStatus found = karvo_find(index, k.data(), k.size(), &record);
      const auto first = model.find(k);
      EXPECT_EQ(found, first == model.end() ? KARVO_NOT_FOUND : KARVO_OK) << k;
      EXPECT_EQ(record, first == model.end() ? -1 : first->second) << k;
    };
    for (int k = 1; k <= 300; ++k) {
      add(key(k));
      switch (k % 5) {
        case 0: find(key(k / 2)); break;
        case 1: add(key(k)); break;
        case 2: find(key(k, "5")); break;
        case 3: add(key(k - 2)); break;
        case 4: find(key(k - 1)); break;
      }
    }
    if (c.inTransaction) {
      ASSERT_EQ(karvo_commit(index), KARVO_OK);
    }
    for (const auto& [k, record] : model) find(k);
    ASSERT_EQ(karvo_close(index), KARVO_OK);
    // The file's walk gives keys without their padding blanks.
    std::vector<std::pair<std::string, int32_t>> want;
    for (const auto& [k, record] : model)
      want.emplace_back(k.substr(0, k.find_last_not_of(' ') + 1), record);
    EXPECT_EQ(EntriesInOrder(path), want);
  }
}

}  // namespace
