// The byte layout of header and node: the order rule, the header of a new
// index byte by byte, entry offsets, the signature check and the header
// bounds that decide whether a file can be used.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "storage/format.h"

namespace karvo::storage {
namespace {

// Pins the index block format with fixed numbers, so that a change of layout or of a bound shows
// up as a failed test. Most checks run from a table of cases through one loop that names the
// failing case. Where offsets are needed, NewHeaderBlock builds a header, ReadHeader turns it into
// fields and GeometryOf derives the entry positions from them. CompareKeys and SearchNode are
// instead checked against plain memcmp code. The tests share no state and work on blocks in
// memory, so they can run in any order.
struct OrderCase {
  int keyLength;
  int16_t order;
};

// The expected orders follow from the 1019 bytes left after the first 5, divided by two entries of
// keyLength + 8 bytes and rounded down. Key length 10 gives 1019 / 36 = 28, and 247 gives 1019 /
// 510 = 1. Key length 2 would give 50 and is held at the cap of 49.
TEST(OrderFor, FollowsTheRuleAndItsCap) {
  const OrderCase cases[] = {
      {0, 49},
      {1, 49},
      {2, 49},
      {3, 46},
      {10, 28},
      {12, 25},
      {20, 18},
      {100, 4},
      {200, 2},
      {246, 2},
      {247, 1},
      {501, 1},
      {502, 0},
      {1000, 0},
      {32767, 0},
      // Negative lengths describe no index: -8 would divide by zero, -7 to -1
      // would reach the cap.
      {-1, 0},
      {-7, 0},
      {-8, 0},
      {-9, 0},
      {-32768, 0},
  };
  for (const OrderCase& c : cases)
    EXPECT_EQ(OrderFor(c.keyLength), c.order) << "keyLength " << c.keyLength;
}

TEST(OrderFor, EveryUsableKeyLengthGivesAFullNodeThatFitsABlock) {
  for (int k = 0; k <= kMaxKeyLength; ++k) {
    const int order = OrderFor(k);
    // Order 0 would mean a node with no room for entries, so kMaxKeyLength must stay at or below
    // the last length for which OrderFor still gives 1.
    ASSERT_GE(order, 1) << "keyLength " << k;
    // A full node holds 2 * order entries. For key length 10 that is 5 + 56 * 18 = 1013 bytes.
    ASSERT_LE(kFirstEntryOffset + 2 * order * (k + kEntryOverhead), kBlockSize)
        << "keyLength " << k;
    // Below the cap one more entry pair would not fit.
    if (order < kMaxOrderCap) {
      ASSERT_GT(kFirstEntryOffset + 2 * (order + 1) * (k + kEntryOverhead), kBlockSize)
          << "keyLength " << k;
    }
  }
}

// One expected header field, given by its raw position instead of the constants of format.h, so a
// constant that moves cannot move the expectation with it.
struct HeaderByte {
  const char* field;
  int offset;
  int size;  // 2 or 4
  int32_t value;
};

TEST(NewHeaderBlock, KeyLength10HasTheseBytes) {
  const Block block = NewHeaderBlock(10, 1);
  const HeaderByte fields[] = {
      {"order", 0, 2, 28},        {"keyLength", 2, 2, 10},  {"entryLength", 4, 2, 18},
      {"uniqueKeys", 6, 2, 1},    {"rootNode", 8, 4, 2},    {"nextNewNode", 12, 4, 3},
      {"freeListHead", 16, 4, 0}, {"nodesInUse", 20, 2, 1}, {"keyCount", 22, 4, 0},
  };
  for (const HeaderByte& f : fields) {
    // The bytes are put together by hand, low byte first, so the check does not lean on the
    // accessors under test. A 2-byte field is not sign-extended here, so its expected value must
    // not be negative.
    int32_t got = block[f.offset] | (block[f.offset + 1] << 8);
    if (f.size == 4) got |= (block[f.offset + 2] << 16) | (block[f.offset + 3] << 24);
    EXPECT_EQ(got, f.value) << f.field;
  }
  // The signature takes bytes 26 to 41 with no terminator, hence the explicit length of 16. The
  // zero check below starts right after it, at 42.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 26), 16), "ZEB Btree Ver 01");
  for (int at = 42; at < kBlockSize; ++at) ASSERT_EQ(block[at], 0) << "byte " << at;
}

TEST(NewHeaderBlock, KeepsTheUniqueKeysArgumentUnchanged) {
  // The list is typed int16_t so that each value, -32768 included, goes in at the width of the
  // stored field.
  for (const int16_t unique : std::initializer_list<int16_t>{0, 1, 7, -1, -32768}) {
    const Block block = NewHeaderBlock(4, unique);
    EXPECT_EQ(GetI16(block, kUniqueKeysOffset), unique);
    // Any nonzero value counts as true once read back, so only the truth value is compared, not
    // the number.
    EXPECT_EQ(ReadHeader(block).uniqueKeys != 0, unique != 0);
  }
}

// Entries count from 1: entry 3 starts at 5 + 2 * 18 = 41, its record follows the 10 key bytes at
// 51, and its child follows the 4 record bytes at 55. Child 0 belongs to no entry and sits before
// the first one, at byte 1.
TEST(Geometry, EntryThreeOfKeyLength10) {
  const Geometry g = GeometryOf(ReadHeader(NewHeaderBlock(10, 0)));
  EXPECT_EQ(g.EntryOffset(3), 41);
  EXPECT_EQ(g.RecordOffset(3), 51);
  EXPECT_EQ(g.ChildOffset(3), 55);
  EXPECT_EQ(g.ChildOffset(0), 1);
  EXPECT_EQ(g.MaxEntries(), 56);
  EXPECT_EQ(g.NodeLength(56), 1013);
}

// With no key bytes the record starts where the entry starts. Entry 2 is at 5 + 8 = 13, and a full
// node holds 2 * 49 = 98 entries.
TEST(Geometry, KeyLengthZeroEntriesHoldOnlyRecordAndChild) {
  const Geometry g = GeometryOf(ReadHeader(NewHeaderBlock(0, 0)));
  EXPECT_EQ(g.entryLength, 8);
  EXPECT_EQ(g.EntryOffset(2), 13);
  EXPECT_EQ(g.RecordOffset(2), 13);
  EXPECT_EQ(g.ChildOffset(2), 17);
  EXPECT_EQ(g.NodeLength(g.MaxEntries()), 5 + 98 * 8);
}

// The accessors read the bytes a node block holds, little-endian and signed.
TEST(NodeAccessors, ReadLittleEndianFieldsAtTheirOffsets) {
  const Geometry g = GeometryOf(ReadHeader(NewHeaderBlock(10, 0)));
  Block node{};
  node[0] = 3;
  const uint8_t record3[] = {0xFE, 0xFF, 0xFF, 0xFF};  // -2
  const uint8_t child3[] = {0x04, 0x03, 0x02, 0x01};
  // The offsets are written as numbers, 51, 55 and 41 for entry 3, so the accessors have to find
  // bytes they did not place themselves.
  std::memcpy(node.data() + 51, record3, 4);
  std::memcpy(node.data() + 55, child3, 4);
  std::memcpy(node.data() + 41, "KEY3......", 10);
  EXPECT_EQ(CountOf(node), 3);
  EXPECT_EQ(RecordOf(node, g, 3), -2);
  EXPECT_EQ(ChildOf(node, g, 3), 0x01020304);
  const auto key = KeyOf(node, g, 3);
  EXPECT_EQ(std::string(key.begin(), key.end()), "KEY3......");

  // The opposite direction: the setters write into an empty block, and the raw bytes must match
  // those read above.
  Block written{};
  SetChild(written, g, 3, 0x01020304);
  PutI32(written, 51, -2);
  EXPECT_EQ(std::memcmp(written.data() + 55, child3, 4), 0);
  EXPECT_EQ(std::memcmp(written.data() + 51, record3, 4), 0);
}

// A count above 127 tells the two readings apart: as a signed byte, 200 would come back as -56.
TEST(NodeAccessors, CountIsAnUnsignedByte) {
  Block node{};
  SetCount(node, 200);
  EXPECT_EQ(node[0], 200);
  EXPECT_EQ(CountOf(node), 200);
}

// Each field gets a value that differs from the others or fills its width, so swapped offsets or a
// lost high byte would show.
TEST(HeaderFields, RoundTripThroughTheBytes) {
  HeaderFields h;
  h.order = 4;
  h.keyLength = 100;
  h.entryLength = 108;
  h.uniqueKeys = 0xFFFF;
  h.rootNode = 2'097'152;
  h.nextNewNode = 0x01020304;
  h.freeListHead = 77;
  h.nodesInUse = 65535;
  h.keyCount = -5;
  Block block{};
  block[500] = 0xAA;  // reserved bytes are left as they are
  WriteHeader(block, h);
  const HeaderFields back = ReadHeader(block);
  EXPECT_EQ(back.order, h.order);
  EXPECT_EQ(back.keyLength, h.keyLength);
  EXPECT_EQ(back.entryLength, h.entryLength);
  EXPECT_EQ(back.uniqueKeys, h.uniqueKeys);
  EXPECT_EQ(back.rootNode, h.rootNode);
  EXPECT_EQ(back.nextNewNode, h.nextNewNode);
  EXPECT_EQ(back.freeListHead, h.freeListHead);
  EXPECT_EQ(back.nodesInUse, h.nodesInUse);
  EXPECT_EQ(back.keyCount, h.keyCount);
  // The lowest byte of 0x01020304 is stored first, at 12, and the highest last, at 15. A matching
  // error in writer and reader would pass the round trip but not this.
  EXPECT_EQ(block[12], 0x04);
  EXPECT_EQ(block[15], 0x01);
  EXPECT_EQ(block[500], 0xAA);
  // The block started as zeros, so the accepted signature must have been written by WriteHeader.
  EXPECT_TRUE(SignatureAccepted(block));
}

struct SignatureCase {
  const char* name;
  std::vector<uint8_t> field;  // the 16 bytes at offset 26
  bool accepted;
};

// Pads a shorter text with zero bytes and cuts a longer one at 16, without a terminator, as the
// field in the header has no room for one.
std::vector<uint8_t> Field(const char* text) {
  std::vector<uint8_t> bytes(16, 0);
  std::memcpy(bytes.data(), text, std::min<size_t>(16, std::strlen(text)));
  return bytes;
}

// The position must lie in 0 to 15, as it is used without a check.
std::vector<uint8_t> WithByte(const char* text, int at, uint8_t value) {
  std::vector<uint8_t> bytes = Field(text);
  bytes[static_cast<size_t>(at)] = value;
  return bytes;
}

TEST(SignatureAccepted, OnlyTheExactTextWithNoRoomForBlanks) {
  const SignatureCase cases[] = {
      {"exact", Field("ZEB Btree Ver 01"), true},
      {"all zero", Field(""), false},
      {"all blanks", Field("                "), false},
      {"lower case", Field("zeb btree ver 01"), false},
      {"other version", Field("ZEB Btree Ver 02"), false},
      {"zero byte cuts the last character", WithByte("ZEB Btree Ver 01", 15, 0), false},
      {"zero byte inside", WithByte("ZEB Btree Ver 01", 3, 0), false},
      {"zero byte first", WithByte("ZEB Btree Ver 01", 0, 0), false},
      // Blanks around the text push it out of the 16-byte field.
      {"leading blank", Field(" ZEB Btree Ver 0"), false},
      {"trailing blank", Field("EB Btree Ver 01 "), false},
      {"text one short, blank padded", Field("ZEB Btree Ver 0 "), false},
  };
  for (const SignatureCase& c : cases) {
    Block header{};
    // Only the signature field is filled and all other header bytes stay zero, so the verdict
    // rests on these 16 bytes alone.
    std::memcpy(header.data() + kSignatureOffset, c.field.data(), 16);
    EXPECT_EQ(SignatureAccepted(header), c.accepted) << c.name;
  }
}

TEST(SignatureAccepted, IgnoresTheReservedBytesAfterIt) {
  Block header = NewHeaderBlock(10, 0);
  header[42] = ' ';
  header[43] = 'X';
  EXPECT_TRUE(SignatureAccepted(header));
}

// A change is applied to a fresh header for key length 10. It is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct HeaderCase {
  const char* name;
  void (*change)(HeaderFields&);
  bool usable;
  // The node layout is usable (LayoutUsable): only the block numbers may
  // be wrong.
  bool layout;
};

TEST(HeaderProblem, RefusesHeadersThatCannotDescribeAUsableIndex) {
  const HeaderCase cases[] = {
      {"new index", [](HeaderFields&) {}, true, true},
      {"key length -1",
       [](HeaderFields& h) {
         h.keyLength = -1;
         // Kept at key length + 8, so that the entry length agrees and is not what gets the header
         // refused.
         h.entryLength = 7;
       },
       false, false},
      {"key length 502",
       [](HeaderFields& h) {
         h.keyLength = 502;
         h.entryLength = 510;
       },
       false, false},
      {"key length 501, order 1",
       [](HeaderFields& h) {
         h.keyLength = 501;
         h.entryLength = 509;
         // The starting order of 28 would not fit such long keys; with order 1 a full node takes 5
         // + 2 * 509 = 1023 bytes.
         h.order = 1;
       },
       true, true},
      {"key length 0, order 49",
       [](HeaderFields& h) {
         h.keyLength = 0;
         h.entryLength = 8;
         h.order = 49;
       },
       true, true},
      {"entry length 17", [](HeaderFields& h) { h.entryLength = 17; }, false, false},
      {"entry length 19", [](HeaderFields& h) { h.entryLength = 19; }, false, false},
      {"order 0", [](HeaderFields& h) { h.order = 0; }, false, false},
      {"order -1", [](HeaderFields& h) { h.order = -1; }, false, false},
      // 5 + 2 * 29 * 18 = 1049 bytes would not fit a block.
      {"order 29 for key length 10", [](HeaderFields& h) { h.order = 29; }, false, false},
      {"order 1 for key length 10", [](HeaderFields& h) { h.order = 1; }, true, true},
      {"key length 0, order 50",
       [](HeaderFields& h) {
         h.keyLength = 0;
         h.entryLength = 8;
         // Above the cap OrderFor applies, yet accepted: a full node takes 5 + 100 * 8 = 805 bytes
         // and fits. The cap limits new indexes, not existing ones.
         h.order = 50;
       },
       true, true},
      {"key length 0, order 64",
       [](HeaderFields& h) {
         h.keyLength = 0;
         h.entryLength = 8;
         // A full node would take 5 + 128 * 8 = 1029 bytes, more than a block.
         h.order = 64;
       },
       false, false},
      {"root 0", [](HeaderFields& h) { h.rootNode = 0; }, false, true},
      {"root 1 (the header)", [](HeaderFields& h) { h.rootNode = 1; }, false, true},
      {"root -2", [](HeaderFields& h) { h.rootNode = -2; }, false, true},
      {"root 2,097,152", [](HeaderFields& h) { h.rootNode = 2'097'152; }, true, true},
      {"root 2,097,153, past 2 GiB", [](HeaderFields& h) { h.rootNode = 2'097'153; }, true, true},
      {"root 2,147,483,646, the last block", [](HeaderFields& h) { h.rootNode = 2'147'483'646; },
       true, true},
      {"root 2,147,483,647", [](HeaderFields& h) { h.rootNode = INT32_MAX; }, false, true},
      {"next new node 2", [](HeaderFields& h) { h.nextNewNode = 2; }, false, true},
      {"next new node 0", [](HeaderFields& h) { h.nextNewNode = 0; }, false, true},
      {"next new node 2,097,153", [](HeaderFields& h) { h.nextNewNode = 2'097'153; }, true, true},
      {"next new node 2,097,154", [](HeaderFields& h) { h.nextNewNode = 2'097'154; }, true, true},
      {"next new node 2,147,483,647, a full file",
       [](HeaderFields& h) { h.nextNewNode = INT32_MAX; }, true, true},
      {"next new node negative", [](HeaderFields& h) { h.nextNewNode = INT32_MIN; }, false, true},
      {"free list head 1", [](HeaderFields& h) { h.freeListHead = 1; }, false, true},
      {"free list head -1", [](HeaderFields& h) { h.freeListHead = -1; }, false, true},
      {"free list head 2", [](HeaderFields& h) { h.freeListHead = 2; }, true, true},
      {"free list head 2,097,153", [](HeaderFields& h) { h.freeListHead = 2'097'153; }, true, true},
      {"free list head 2,147,483,647", [](HeaderFields& h) { h.freeListHead = INT32_MAX; }, false,
       true},
  };
  for (const HeaderCase& c : cases) {
    // Rebuilt for each case so that changes do not add up. The new header has next new node 3, so
    // the accepted large roots also show that the root is not checked against that field.
    HeaderFields h = ReadHeader(NewHeaderBlock(10, 0));
    c.change(h);
    const char* problem = HeaderProblem(h);
    // The message is only put together when the check fails, and in this branch problem is then
    // not null.
    if (c.usable)
      EXPECT_EQ(problem, nullptr) << c.name << ": " << problem;
    else
      EXPECT_NE(problem, nullptr) << c.name;
    EXPECT_EQ(LayoutUsable(h), c.layout) << c.name;
    // A layout problem is the header's problem, in the same words.
    if (!c.layout) {
      // Compares the text and not the pointers, so both functions must report the same first fault
      // when the layout is bad.
      EXPECT_STREQ(LayoutProblem(h), problem) << c.name;
    }
  }
}

TEST(CompareKeys, OrdersUnsignedBytesFirstByteFirst) {
  const std::vector<uint8_t> a = {0x41, 0x7F};
  const std::vector<uint8_t> b = {0x41, 0x80};
  // The first byte decides, although the second one is smaller than that of b.
  const std::vector<uint8_t> c = {0x61, 0x00};
  EXPECT_LT(CompareKeys(a, b), 0);  // 0x80 is above 0x7F, not negative
  EXPECT_GT(CompareKeys(c, b), 0);  // no case folding: 'a' sorts after 'A'
  EXPECT_EQ(CompareKeys(a, a), 0);
  EXPECT_EQ(CompareKeys(std::span<const uint8_t>{}, std::span<const uint8_t>{}), 0);
}

// The word-at-a-time comparison against memcmp, for every key length where
// a word boundary or the overlapping last word falls differently, with the
// first difference at every byte.
TEST(CompareKeys, AgreesWithMemcmpAtEveryLengthAndDifference) {
  for (size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 100, 501}) {
    std::vector<uint8_t> a(length, 0x5A);
    EXPECT_EQ(CompareKeys(a, a), 0) << length;
    for (size_t at = 0; at < length; ++at) {
      // The values right below and above 0x5A and the two extremes. None equals 0x5A, so the keys
      // always differ at this byte and memcmp cannot return 0.
      for (uint8_t other : {uint8_t{0x00}, uint8_t{0x59}, uint8_t{0x5B}, uint8_t{0xFF}}) {
        std::vector<uint8_t> b = a;
        b[at] = other;
        // memcmp promises only a sign, so it is reduced to -1 or 1, which are the exact values
        // expected of CompareKeys here.
        const int want = std::memcmp(a.data(), b.data(), length) < 0 ? -1 : 1;
        ASSERT_EQ(CompareKeys(a, b), want) << "length " << length << " at " << at;
        ASSERT_EQ(CompareKeys(b, a), -want) << "length " << length << " at " << at;
      }
    }
  }
}

// The in-place bisection lands where a plain bisection with memcmp does, on
// sorted nodes with runs of equal keys and on nodes out of order (as a
// damaged file may hold), in both modes and at key lengths on both sides of
// a word.
TEST(SearchNode, LandsWhereAPlainBisectionDoes) {
  uint32_t seed = 12345;
  // A fixed seed makes each run build the same nodes, so a reported round can be repeated. The
  // callers shift and keep the high bits, since the low bits of such a generator repeat after
  // short periods.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int keyLength : {0, 1, 3, 7, 8, 9, 16, 20, 100, 501}) {
    const Geometry g{static_cast<int16_t>(keyLength),
                     static_cast<int16_t>(keyLength + kEntryOverhead), OrderFor(keyLength)};
    for (int round = 0; round < 200; ++round) {
      Block node{};
      // The shift leaves 24 bits, so the cast cannot turn negative. The remainder covers 0 to
      // MaxEntries, empty and full nodes included.
      const int n = static_cast<int>(next() >> 8) % (g.MaxEntries() + 1);
      SetCount(node, n);
      const bool sorted = round % 2 == 0;
      // Few distinct byte values, so that equal keys and equal words are common.
      uint8_t value = 0;
      for (int i = 1; i <= n; ++i) {
        // Steps of 0 to 3 make runs of equal keys in the sorted rounds; the other rounds draw 0 to
        // 7 independently, without order.
        value = sorted ? static_cast<uint8_t>(value + (next() >> 30))
                       : static_cast<uint8_t>(next() >> 29);
        std::memset(node.data() + g.EntryOffset(i), 0x41, static_cast<size_t>(keyLength));
        // Keys differ only in their last byte, which forces a comparison to read to the end. With
        // key length 0 this position would fall before the entry, hence the guard.
        if (keyLength > 0) node[static_cast<size_t>(g.EntryOffset(i) + keyLength - 1)] = value;
      }
      std::vector<uint8_t> key(static_cast<size_t>(keyLength), 0x41);
      if (keyLength > 0) key.back() = static_cast<uint8_t>(next() >> 29);
      for (bool afterEqual : {false, true}) {
        int lo = 1;
        int hi = n;
        while (lo <= hi) {
          const int mid = (lo + hi) / 2;
          // Keys of length 0 are all equal, and memcmp is skipped because an empty vector may hand
          // it a null pointer.
          const int c = keyLength == 0 ? 0
                                       : std::memcmp(key.data(), node.data() + g.EntryOffset(mid),
                                                     static_cast<size_t>(keyLength));
          // On equality the mode picks the side: false ends at the first equal entry, true just
          // past the last. For last bytes 1, 2, 2, 5 and key 2, lo ends at 2 or at 4.
          if (c > 0 || (c == 0 && afterEqual))
            lo = mid + 1;
          else
            hi = mid - 1;
        }
        // lo can end at n + 1, past the last entry, so the bound is tested before the entry is
        // read. An empty node gives lo = 1 and equal false.
        const bool equal =
            lo <= n && (keyLength == 0 || std::memcmp(key.data(), node.data() + g.EntryOffset(lo),
                                                      static_cast<size_t>(keyLength)) == 0);
        const NodeSlot slot = SearchNode(node, g, key, afterEqual);
        ASSERT_EQ(slot.index, lo) << "keyLength " << keyLength << " round " << round;
        ASSERT_EQ(slot.equal, equal) << "keyLength " << keyLength << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace karvo::storage
