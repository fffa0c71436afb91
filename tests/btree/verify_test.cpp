// The verifier against sound indexes built through the exports, and against a
// small hand-built index broken one field at a time.
#include "btree/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "karvo.h"
#include "storage/format.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

namespace fmt = karvo::storage;
using karvo::btree::VerifyIndexFile;
using karvo::btree::VerifyReport;
using karvo::btree::VerifyScope;
using karvo::testing::TempDir;

// The result is appended right after a heading in the failure messages, so each finding starts on
// a line of its own and an empty report still prints something.
std::string Describe(const VerifyReport& report) {
  std::string text;
  for (const std::string& finding : report.findings) text += "\n  " + finding;
  return text.empty() ? " (no findings)" : text;
}

// Matches by substring, so a caller can give just the telling part of a message and leave out its
// tail, as "shorter than one block" does for a text that begins with the file's size.
bool HasFinding(const VerifyReport& report, const std::string& part) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

// ---- sound indexes made by the library ---------------------------------------

struct Shape {
  const char* name;
  int16_t keyLength;
  // Nonzero makes BTCREATE build an index that refuses a repeated key.
  int16_t uniqueKeys;
  int keys;  // distinct key texts to draw from
  // Number of attempts, not of entries: refused additions count too. The attempt's index doubles
  // as the record number.
  int adds;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class SoundIndex : public ::testing::TestWithParam<Shape> {};

// Writes n as two base-200 digits, high digit first, each shifted up by 40. For n = 450 the bytes
// are 42 and 90. The shift keeps both bytes clear of 0, which would end the text, and of 32, the
// blank used for padding. Distinct n give distinct texts as long as n stays below 40000, where the
// high digit reaches 199.
std::string KeyText(int n) {
  // Two bytes cover a key length of 2; longer keys are blank-padded.
  const char text[3] = {static_cast<char>(40 + n / 200), static_cast<char>(40 + n % 200), 0};
  return text;
}

// Adds and deletes at random while the index is open, checking the file as
// the library leaves it between calls, then closed. The deletions go on until
// the index is empty, through merges and root shrinks.
TEST_P(SoundIndex, PassesWhileGrowingShrinkingAndClosed) {
  const Shape shape = GetParam();
  TempDir dir;
  const std::string file = dir.File("sound.idx");
  ASSERT_EQ(BTCREATE(file.c_str(), shape.keyLength, shape.uniqueKeys), KARVO_TRUE);

  VerifyReport report = VerifyIndexFile(file);
  EXPECT_TRUE(report.ok()) << "new index:" << Describe(report);
  // An empty root still counts as one level.
  EXPECT_EQ(report.height, 1);
  EXPECT_EQ(report.entries, 0);

  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  // Shapes with the same key length share a seed; they still differ in the range the keys are
  // drawn from.
  const unsigned seed = 20240611u + static_cast<unsigned>(shape.keyLength);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // A multimap, because an index without unique keys may hold one text under several record
  // numbers.
  std::multimap<std::string, int32_t> model;
  // Reads the file while the library may still have it open, so it tests what is on disk between
  // calls. The entry count is compared with the model as it stands now, so the model must be
  // updated before each call.
  auto check = [&](const char* when) {
    VerifyReport r = VerifyIndexFile(file);
    EXPECT_TRUE(r.ok()) << when << ":" << Describe(r);
    EXPECT_EQ(r.entries, static_cast<int64_t>(model.size())) << when;
    return r;
  };

  for (int i = 0; i < shape.adds; ++i) {
    const std::string key = KeyText(static_cast<int>(random() % shape.keys));
    // The model follows the library's answer: with 20000 draws from 40000 texts the unique shape
    // is bound to meet repeats, and a refused addition must not be counted.
    const bool added = BTADDKEY(key.c_str(), i) == KARVO_TRUE;
    if (added) model.emplace(key, i);
    // A check goes through the whole file, so it runs after every 500th addition (i = 499, 999 and
    // so on) rather than after each one.
    if (i % 500 == 499) check("while adding");
  }
  report = check("after adding");
  // With at least three levels there are inner nodes below the root, so the deletions that follow
  // have to shrink more than a root and its leaves.
  EXPECT_GE(report.height, 3);

  // A copy is needed because the shuffle wants random access and the model loses elements inside
  // the loop.
  std::vector<std::pair<std::string, int32_t>> entries(model.begin(), model.end());
  std::shuffle(entries.begin(), entries.end(), random);
  for (size_t i = 0; i < entries.size(); ++i) {
    // A fatal assertion, since after a failed deletion the file and the model would differ and the
    // later checks would mean nothing.
    ASSERT_EQ(BTDELETEKEY(entries[i].first.c_str(), entries[i].second), KARVO_TRUE);
    // The text alone may match several entries. The record number picks the right one, because
    // each addition used its own value of i. The search cannot run off the range: each pair was
    // copied from the model and is erased once.
    auto [from, to] = model.equal_range(entries[i].first);
    model.erase(
        std::find_if(from, to, [&](const auto& e) { return e.second == entries[i].second; }));
    if (i % 500 == 499) check("while deleting");
  }
  report = check("emptied");
  EXPECT_EQ(report.height, 1);
  // Blocks given up by the shrinking tree stay in the file on the free chain instead of being cut
  // off its end.
  EXPECT_GT(report.freeChainLength, 0);

  EXPECT_NE(BTCLOSEINDEX(), 0);
  report = check("closed");
  // Accounts for all blocks except the header. In the nine-block fixture further down, the same
  // sum is 1 free block + 7 nodes = 9 - 1.
  EXPECT_EQ(report.freeChainLength + report.treeNodes, report.fileLength / 1024 - 1);
}

// The key length sets the order, from nodes of at most 2 entries to nodes of at most 98. Order1
// draws 2000 additions from 400 texts, about five per text, so equal keys must spread over several
// nodes. Order49Unique draws from 40000 texts, the most KeyText can keep apart.
INSTANTIATE_TEST_SUITE_P(Orders, SoundIndex,
                         ::testing::Values(Shape{"Order1", 247, 0, 400, 2000},
                                           Shape{"Order2", 200, 0, 600, 3000},
                                           Shape{"Order49", 2, 0, 3000, 20000},
                                           Shape{"Order49Unique", 2, 1, 40000, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyNewIndex, OneBlockFileAndItsFirstUseAreSound) {
  TempDir dir;
  const std::string file = dir.File("new.idx");
  ASSERT_EQ(BTCREATE(file.c_str(), 10, 1), KARVO_TRUE);
  ASSERT_EQ(karvo::testing::FileSize(file), 1024);
  VerifyReport report = VerifyIndexFile(file);
  EXPECT_TRUE(report.ok()) << Describe(report);
  // The file holds just the header block, yet the root is counted: a root block not yet written
  // passes as an empty node.
  EXPECT_EQ(report.treeNodes, 1);

  // The first look at the root creates block 2 as a zero block.
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  // This lookup is what grows the file from 1024 to 2048 bytes, even though it finds nothing.
  EXPECT_EQ(BTFINDKEY("x"), -1);
  BTCLOSEINDEX();
  ASSERT_EQ(karvo::testing::FileSize(file), 2048);
  report = VerifyIndexFile(file);
  EXPECT_TRUE(report.ok()) << Describe(report);
}

// Reading the file through a second handle must not release the lock the
// library holds on it.
TEST(VerifyOpenIndex, LeavesTheLibraryLockInPlace) {
  TempDir dir;
  const std::string file = dir.File("open.idx");
  ASSERT_EQ(BTCREATE(file.c_str(), 10, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTADDKEY("alpha", 1), KARVO_TRUE);
  const VerifyReport report = VerifyIndexFile(file);
  EXPECT_TRUE(report.ok()) << Describe(report);
  EXPECT_EQ(report.entries, 1);

  // Opening must still fail after the verifier has closed its own handle. POSIX record locks, for
  // example, are dropped when a process closes any descriptor of the file, so a verifier that
  // opened and closed it carelessly would fail here.
  karvo::platform::File other;
  EXPECT_EQ(karvo::platform::FileOpen(file.c_str(), other), karvo::platform::FileStatus::kLocked);
  karvo::platform::FileClose(other);
  BTCLOSEINDEX();
}

// A file that cannot be opened is reported like damage, so callers have one result to look at.
TEST(VerifyNewIndex, MissingFileIsAFinding) {
  TempDir dir;
  const VerifyReport report = VerifyIndexFile(dir.File("absent.idx"));
  EXPECT_TRUE(HasFinding(report, "cannot be opened")) << Describe(report);
}

// ---- a small hand-built index ----------------------------------------------

// Key length 247 gives order 1: every node but the root holds 1 or 2 entries.
constexpr int16_t kKeyLength = 247;
// The entry length is 247 + 8 = 255, the relation the verifier also demands of the header.
const fmt::Geometry kGeometry{kKeyLength, kKeyLength + 8, 1};

struct FixtureNodeShape {
  int32_t block;
  std::string keys;               // one letter per entry
  // Has one element more than keys has letters. In a leaf they are all 0.
  std::vector<int32_t> children;  // child 0 .. child n
};

// Three levels, keys b e g k n p s u, and block 9 on the free chain:
//
//                 2 [k]
//          3 [e]          4 [p]
//       5 [b] 6 [g]    7 [n] 8 [s u]
const std::vector<FixtureNodeShape> kNodes = {
    {2, "k", {3, 4}}, {3, "e", {5, 6}}, {4, "p", {7, 8}},     {5, "b", {0, 0}},
    {6, "g", {0, 0}}, {7, "n", {0, 0}}, {8, "su", {0, 0, 0}},
};
constexpr int32_t kFreeBlock = 9;
// Header block 1, tree nodes 2 to 8 and the free block 9.
constexpr int kFixtureBlocks = 9;

// Block numbers start at 1, so block 8 begins at byte 7 x 1024 = 7168. The span points into the
// vector: a resize makes it invalid, and a block past the end must not be asked for.
std::span<uint8_t> BlockBytes(std::vector<uint8_t>& bytes, int32_t block) {
  return std::span<uint8_t>(bytes).subspan(static_cast<size_t>(fmt::BlockOffset(block)),
                                           fmt::kBlockSize);
}

// Entries count from 1. The key is the letter padded with blanks to the full length, followed by
// its record number; the child number is not part of this record and is set through SetChildField.
void SetKey(std::vector<uint8_t>& bytes, int32_t block, int entry, char letter) {
  std::span<uint8_t> node = BlockBytes(bytes, block);
  std::vector<uint8_t> keyRecord(static_cast<size_t>(kGeometry.KeyRecordLength()), ' ');
  keyRecord[0] = static_cast<uint8_t>(letter);
  fmt::PutI32(keyRecord, kKeyLength, letter);  // record number: the letter's code
  fmt::SetKeyRecord(node, kGeometry, entry, keyRecord);
}

void SetChildField(std::vector<uint8_t>& bytes, int32_t block, int child, int32_t value) {
  fmt::SetChild(BlockBytes(bytes, block), kGeometry, child, value);
}

// Changes the count alone. The entries' bytes stay where they are, so lowering a count hides
// entries and raising it exposes whatever follows them.
void SetCountByte(std::vector<uint8_t>& bytes, int32_t block, int count) {
  fmt::SetCount(BlockBytes(bytes, block), count);
}

// The header is block 1 at the start of the file, so its field offsets can be used on the whole
// vector.
void SetHeader32(std::vector<uint8_t>& bytes, int offset, int32_t value) {
  fmt::PutI32(bytes, offset, value);
}

void SetHeader16(std::vector<uint8_t>& bytes, int offset, uint16_t value) {
  fmt::PutU16(bytes, offset, value);
}

std::vector<uint8_t> SoundFixture() {
  karvo::testing::IndexLayout layout;
  layout.keyLength = kKeyLength;
  for (const FixtureNodeShape& node : kNodes) {
    karvo::testing::NodeImage& image = layout.nodes[node.block];
    image.child0 = node.children[0];
    // Entry i is stored with child i + 1, the subtree of larger keys, while child 0 stands before
    // the first entry. In block 4, child 0 is 7 and the entry p carries child 8.
    for (size_t i = 0; i < node.keys.size(); ++i) {
      // record number: the letter's code
      image.entries.push_back({std::string(1, node.keys[i]), node.keys[i], node.children[i + 1]});
    }
  }
  layout.freeChain = {kFreeBlock};  // block 9: count 0, link 0
  std::vector<uint8_t> bytes = karvo::testing::IndexImage(layout);
  // The damage cases name fixed block numbers, which hold only while the layout fills exactly nine
  // blocks.
  EXPECT_EQ(bytes.size(), static_cast<size_t>(kFixtureBlocks) * fmt::kBlockSize);
  return bytes;
}

// Each call writes under the same file name, so afterwards the file holds the bytes of the latest
// call.
VerifyReport VerifyBytes(const TempDir& dir, const std::vector<uint8_t>& bytes,
                         VerifyScope scope = VerifyScope::kWholeFile) {
  const std::string file = dir.File("fixture.idx");
  karvo::testing::WriteBytes(file, bytes);
  return VerifyIndexFile(file, scope);
}

TEST(VerifyFixture, SoundFixturePassesAndReadsBackInOrder) {
  TempDir dir;
  const VerifyReport report = VerifyBytes(dir, SoundFixture());
  EXPECT_TRUE(report.ok()) << Describe(report);
  EXPECT_TRUE(VerifyBytes(dir, SoundFixture(), VerifyScope::kUntilFirstFinding).ok());
  EXPECT_EQ(report.height, 3);
  EXPECT_EQ(report.nodesPerLevel, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(report.entries, 8);
  EXPECT_EQ(report.treeNodes, 7);
  EXPECT_EQ(report.freeChainLength, 1);
  EXPECT_EQ(report.fileLength, kFixtureBlocks * 1024);
  EXPECT_EQ(report.header.keyLength, kKeyLength);
  // Eight entries in seven nodes with room for 2 each: 8 of 14.
  EXPECT_DOUBLE_EQ(report.AverageFill(), 8.0 / 14.0);

  // The library sees the same index.
  const std::string file = dir.File("fixture.idx");
  // Opens the file left by the VerifyBytes calls above, which shows that the hand-built bytes are
  // a real index and not just something the verifier accepts.
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  std::string letters;
  std::vector<char> key(kKeyLength);
  // The first call sets the position and the later ones step on from it until -1. The buffer has
  // exactly the key's 247 bytes with no room for a closing zero, so it must not be read as a C
  // string.
  for (int32_t r = BTGETFIRSTKEY(key.data()); r != -1; r = BTGETNEXTINDEX(key.data())) {
    letters += key[0];
    EXPECT_EQ(r, key[0]);
  }
  BTCLOSEINDEX();
  EXPECT_EQ(letters, "begknpsu");
}

struct DamageCase {
  const char* name;
  // Gets the whole file, so it may also change its size.
  std::function<void(std::vector<uint8_t>&)> damage;
  // Part of one expected finding. Others may come with it.
  const char* finding;
};

// One change can cause several findings: in SharedSubtree, giving block 4 the child 6 also cuts
// off block 7. The walk takes children from left to right, so of two references to a block the
// later one is blamed. Child 0 decides whether a node is a leaf, which is why a zero child 1
// beside a nonzero child 0 is an error.
const DamageCase kDamageCases[] = {
    // File and header.
    {"EmptyFile", [](auto& b) { b.clear(); }, "file: 0 bytes, shorter than one block"},
    {"ShorterThanABlock", [](auto& b) { b.resize(1000); }, "shorter than one block"},
    {"PartialLastBlock", [](auto& b) { b.resize(b.size() + 100); },
     "not a whole number of 1024-byte blocks"},
    {"Signature", [](auto& b) { b[fmt::kSignatureOffset + 4] = 'b'; }, "header: signature"},
    {"EntryLength", [](auto& b) { SetHeader16(b, fmt::kEntryLengthOffset, kKeyLength + 9); },
     "entry length is not the key length plus 8"},
    {"OrderAgainstRule",
     [](auto& b) {
       // Key length and entry length change together, 100 and 108, so that they agree and just the
       // stored order, still 1, is wrong.
       SetHeader16(b, fmt::kKeyLengthOffset, 100);
       SetHeader16(b, fmt::kEntryLengthOffset, 108);
     },
     "order is 1 but key length 100 gives order 4"},
    {"RootZero", [](auto& b) { SetHeader32(b, fmt::kRootNodeOffset, 0); },
     "header rootNode names block 0, outside the node blocks 2 to 9"},
    {"RootPastEnd", [](auto& b) { SetHeader32(b, fmt::kRootNodeOffset, 10); },
     "header rootNode names block 10, outside"},
    // Child numbers.
    {"ChildIsItself", [](auto& b) { SetChildField(b, 3, 0, 3); },
     "block 3 child 0 names block 3, which is already in the tree"},
    {"ChildIsAncestor", [](auto& b) { SetChildField(b, 3, 1, 2); },
     "block 3 child 1 names block 2, which is already in the tree"},
    {"SharedSubtree", [](auto& b) { SetChildField(b, 4, 0, 6); },
     "block 4 child 0 names block 6, which is already in the tree"},
    {"ChildIsHeader", [](auto& b) { SetChildField(b, 4, 1, 1); },
     "block 4 child 1 names block 1, outside"},
    {"ChildNegative", [](auto& b) { SetChildField(b, 4, 1, -5); },
     "block 4 child 1 names block -5, outside"},
    {"ChildPastEnd", [](auto& b) { SetChildField(b, 4, 1, 4000000); },
     "block 4 child 1 names block 4000000, outside"},
    {"ChildBeyondNextNewNode",
     [](auto& b) {
       // Block 10 now exists in the file, but nextNewNode is still 10. The upper limit for node
       // numbers comes from that field, not from the file's length alone.
       b.resize(b.size() + 1024);
       SetChildField(b, 4, 1, 10);
     },
     "block 4 child 1 names block 10, outside the node blocks 2 to 9"},
    {"ZeroChildInInnerNode", [](auto& b) { SetChildField(b, 4, 1, 0); },
     "block 4 child 1 is 0 in an inner node"},
    {"ChildInLeaf", [](auto& b) { SetChildField(b, 8, 2, kFreeBlock); },
     "block 8 child 2 names block 9 in a leaf"},
    // Counts and the fill rule.
    {"CountAboveTwiceOrder", [](auto& b) { SetCountByte(b, 8, 3); },
     "block 8: count 3 exceeds 2 x order (2)"},
    {"CountByteAtMost", [](auto& b) { SetCountByte(b, 8, 255); }, "block 8: count 255 exceeds"},
    {"UnderfullNode", [](auto& b) { SetCountByte(b, 7, 0); },
     "block 7 holds 0 entries, fewer than the order 1"},
    {"EmptyInnerRoot", [](auto& b) { SetCountByte(b, 2, 0); },
     "root block 2 has no entries but is not a leaf"},
    {"LeavesOnTwoLevels",
     [](auto& b) {
       // Both children must become 0: with child 0 at 0 block 4 turns into a leaf on level 2,
       // while the leaves under block 3 stay on level 3.
       SetChildField(b, 4, 0, 0);
       SetChildField(b, 4, 1, 0);
     },
     "leaf block 4 is on level 2 but leaf block 5 is on level 3"},
    // Key order.
    {"KeysOutOfOrderInNode",
     [](auto& b) {
       // Swaps s and u. Both remain greater than the separator p, so the order inside the node is
       // the one thing broken.
       SetKey(b, 8, 1, 'u');
       SetKey(b, 8, 2, 's');
     },
     "block 8 entry 2: key is smaller than the key of entry 1"},
    {"KeyAboveSeparator", [](auto& b) { SetKey(b, 6, 1, 'z'); },
     "block 6 entry 1: key is greater than the key of block 2 entry 1"},
    {"KeyBelowSeparator", [](auto& b) { SetKey(b, 7, 1, 'a'); },
     "block 7 entry 1: key is smaller than the key of block 2 entry 1"},
    {"KeyBelowNearSeparator", [](auto& b) { SetKey(b, 6, 1, 'c'); },
     "block 6 entry 1: key is smaller than the key of block 3 entry 1"},
    {"DuplicateInUniqueIndex",
     [](auto& b) {
       // The repeat spans two nodes: the first key of block 8 becomes equal to its separator in
       // block 4. Comparing neighbours within block 8 would miss it.
       SetHeader16(b, fmt::kUniqueKeysOffset, 1);
       SetKey(b, 8, 1, 'p');
     },
     "block 8 entry 1: key repeats the key of block 4 entry 1"},
    // Free chain.
    {"FreeChainLoops", [](auto& b) { SetChildField(b, kFreeBlock, 0, kFreeBlock); },
     "free chain loops: free block 9 link names block 9"},
    {"FreeBlockInTree", [](auto& b) { SetChildField(b, kFreeBlock, 0, 5); },
     "free block 5 is also in the tree"},
    {"FreeHeadInTree", [](auto& b) { SetHeader32(b, fmt::kFreeListHeadOffset, 2); },
     "free block 2 is also in the tree (named by header freeListHead)"},
    {"FreeBlockWithEntries", [](auto& b) { SetCountByte(b, kFreeBlock, 1); },
     "free block 9 has count 1, not 0"},
    {"FreeLinkPastEnd", [](auto& b) { SetChildField(b, kFreeBlock, 0, 12); },
     "free block 9 link names block 12, outside"},
    {"FreeHeadNegative", [](auto& b) { SetHeader32(b, fmt::kFreeListHeadOffset, -1); },
     "header freeListHead names block -1, outside"},
    // Header counters and lost blocks.
    {"KeyCount", [](auto& b) { SetHeader32(b, fmt::kKeyCountOffset, 9); },
     "header: keyCount is 9 but the tree holds 8 entries"},
    {"NodesInUse", [](auto& b) { SetHeader16(b, fmt::kNodesInUseOffset, 6); },
     "header: nodesInUse is 6 but the tree holds 7 nodes"},
    {"NextNewNodeTooHigh", [](auto& b) { SetHeader32(b, fmt::kNextNewNodeOffset, 12); },
     "header: nextNewNode is 12 but the file holds 9 blocks (expected 10)"},
    {"FileLongerThanNextNewNode", [](auto& b) { b.resize(b.size() + 1024); },
     "header: nextNewNode is 10 but the file holds 10 blocks"},
    {"LostBlock", [](auto& b) { SetHeader32(b, fmt::kFreeListHeadOffset, 0); },
     "block 9 is neither in the tree nor on the free chain (lost)"},
    {"LostSubtree", [](auto& b) { SetCountByte(b, 4, 3); },
     "blocks 7 to 8 are neither in the tree nor on the free chain (lost)"},
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, IsFound) {
  TempDir dir;
  std::vector<uint8_t> bytes = SoundFixture();
  GetParam().damage(bytes);
  const VerifyReport report = VerifyBytes(dir, bytes);
  EXPECT_FALSE(report.ok());
  EXPECT_TRUE(HasFinding(report, GetParam().finding))
      << "expected \"" << GetParam().finding << "\" among:" << Describe(report);
  // Asked only whether the file is sound, the verifier stops at the same
  // first finding.
  const VerifyReport first = VerifyBytes(dir, bytes, VerifyScope::kUntilFirstFinding);
  // Must be fatal, because front() on an empty vector is undefined.
  ASSERT_EQ(first.findings.size(), 1u) << Describe(first);
  EXPECT_EQ(first.findings.front(), report.findings.front());
}

INSTANTIATE_TEST_SUITE_P(Fixture, Damage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A chain of single-entry inner nodes, each the child 0 of the one above,
// deeper than any tree may be: the walk stops at the limit.
TEST(VerifyFixture, TreeDeeperThanTheLimitStopsTheWalk) {
  // Levels 1 to kMaxDepth sit in blocks 2 to kMaxDepth + 1; two more lie below.
  constexpr int32_t kLastBlock = 2 + fmt::kMaxDepth + 1;
  // Fields not set below stay zero, among them child 1 of each node. In an inner node that is a
  // defect of its own, so the test looks for one finding among others.
  std::vector<uint8_t> bytes(static_cast<size_t>(kLastBlock) * fmt::kBlockSize, 0);
  const fmt::Block header = fmt::NewHeaderBlock(kKeyLength, 0);
  std::copy(header.begin(), header.end(), bytes.begin());
  // One past the last block, so that all of the chain counts as node blocks and is not refused as
  // outside before the depth limit is met.
  SetHeader32(bytes, fmt::kNextNewNodeOffset, kLastBlock + 1);
  for (int32_t block = 2; block <= kLastBlock; ++block) {
    SetCountByte(bytes, block, 1);
    SetKey(bytes, block, 1, 'a');
    // The last block gets 0 and so becomes the leaf.
    SetChildField(bytes, block, 0, block < kLastBlock ? block + 1 : 0);
  }
  TempDir dir;
  const VerifyReport report = VerifyBytes(dir, bytes);
  // The root is in block 2, so level n is in block n + 1 and the deepest permitted level in block
  // kMaxDepth + 1.
  const std::string deepest = std::to_string(fmt::kMaxDepth + 1);
  const std::string below = std::to_string(fmt::kMaxDepth + 2);
  EXPECT_TRUE(HasFinding(
      report, "block " + deepest + " child 0 names block " + below + " below the deepest level"))
      << Describe(report);
  // The refused level is not counted.
  EXPECT_EQ(report.height, fmt::kMaxDepth);
}

// Damage everywhere at once: random node bytes under a plausible header, and
// files of random bytes. The verifier must finish, read nothing outside its
// buffers (the sanitizer build checks that) and list a bounded report.
TEST(VerifyFixture, RandomFilesGiveBoundedReports) {
  const unsigned seed = 7345u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TempDir dir;
  for (int round = 0; round < 300; ++round) {
    const int blocks = 1 + static_cast<int>(random() % 40);
    std::vector<uint8_t> bytes(static_cast<size_t>(blocks) * fmt::kBlockSize);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    // Every fourth round keeps its random header bytes; the other rounds get past the header
    // checks more often and reach the tree.
    const bool withHeader = round % 4 != 0;
    if (withHeader) {
      const int16_t keyLength =
          static_cast<int16_t>(random() % 3 == 0 ? random() % 502 : random() % 4);
      const fmt::Block header = fmt::NewHeaderBlock(keyLength, static_cast<int16_t>(random() % 2));
      std::copy(header.begin(), header.end(), bytes.begin());
      // Yields -1 to blocks + 1: for 10 blocks, -1 to 11. That covers negative numbers, 0, the
      // header block, real nodes and one block past the end.
      auto smallBlock = [&] { return static_cast<int32_t>(random() % (blocks + 3)) - 1; };
      SetHeader32(bytes, fmt::kRootNodeOffset, smallBlock());
      SetHeader32(bytes, fmt::kNextNewNodeOffset, smallBlock() + 2);
      SetHeader32(bytes, fmt::kFreeListHeadOffset, smallBlock());
      // Small counts and child numbers, so that the walk goes deep and meets
      // loops, shared blocks and the free chain.
      const fmt::Geometry g = fmt::GeometryOf(fmt::ReadHeader(bytes));
      for (int32_t block = 2; block <= blocks; ++block) {
        std::span<uint8_t> node = BlockBytes(bytes, block);
        // Goes up to one more than a node can hold, so the refusal of too large a count is met as
        // well.
        const int count = static_cast<int>(random() % (g.MaxEntries() + 2));
        fmt::SetCount(node, count);
        // Clamped, because with the oversized count the last child would be written past the
        // node's entries.
        for (int j = 0; j <= std::min(count, g.MaxEntries()); ++j)
          fmt::SetChild(node, g, j, random() % 3 == 0 ? 0 : smallBlock());
      }
    }
    // Cuts 0 to 1023 bytes, so the last block is usually partial and a one-block file may end up
    // shorter than a block.
    if (round % 7 == 0) bytes.resize(bytes.size() - random() % 1024);
    const VerifyReport report = VerifyBytes(dir, bytes);
    // Allows one line beyond the cap on listed findings.
    EXPECT_LE(report.findings.size(), karvo::btree::kMaxListedFindings + 1) << "round " << round;
    // A random header must be refused. Under a plausible header a round might come out sound by
    // chance, so nothing is asserted there.
    if (!withHeader) {
      EXPECT_FALSE(report.ok()) << "round " << round;
    }
    const VerifyReport first = VerifyBytes(dir, bytes, VerifyScope::kUntilFirstFinding);
    // Both scopes must agree on whether the file is sound, and on the first finding if it is not.
    ASSERT_EQ(first.findings.size(), report.ok() ? 0u : 1u) << "round " << round;
    if (!report.ok()) {
      EXPECT_EQ(first.findings.front(), report.findings.front()) << "round " << round;
    }
  }
}

}  // namespace
