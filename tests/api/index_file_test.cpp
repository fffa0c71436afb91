// BTCREATE, BTOPENINDEX and BTCLOSEINDEX as a host sees them: the bytes of a
// new file, what replaces and what refuses a file, the node and position
// left from another file, the header kept current while the index is open,
// and the lock against a second process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "api/index_state.h"
#include "btree/verify.h"
#include "karvo.h"
#include "storage/block_store_internal.h"
#include "support/file_damage.h"
#include "support/index_image.h"
#include "support/other_process.h"
#include "support/test_support.h"

namespace {

using karvo::api::State;
using karvo::testing::BlockOf;
using karvo::testing::FileSize;
using karvo::testing::I32At;
using karvo::testing::ReadBytes;
using karvo::testing::U16At;
using karvo::testing::WriteBytes;

// The header of a new index, written out here byte by byte.
std::vector<uint8_t> NewIndexBytes(uint16_t order, uint16_t keyLength, uint16_t uniqueKeys) {
  // Bytes not set below stay zero, so a comparison with this image also pins the free chain at 16,
  // the key count at 22 and everything past the signature.
  std::vector<uint8_t> b(1024, 0);
  // Two-byte fields are stored low byte first: order 28 becomes 1C 00, and a unique flag of -1,
  // cast to 65535, becomes FF FF.
  auto u16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  u16(0, order);
  u16(2, keyLength);
  // The key length plus 8: a key length of 10 stores 18 here, and 501 stores 509.
  u16(4, static_cast<uint16_t>(keyLength + 8));
  u16(6, uniqueKeys);
  // These four-byte fields hold values below 256, so setting the low byte is enough. The root is
  // named as block 2 although a new file ends after block 1.
  b[8] = 2;   // rootNode
  b[12] = 3;  // nextNewNode
  b[20] = 1;  // nodesInUse
  // The signature is exactly 16 characters, copied without a terminator, and ends at byte 42.
  std::memcpy(b.data() + 26, "ZEB Btree Ver 01", 16);
  return b;
}

// Four zero-padded digits make byte order follow number order up to 9999, so loops that add
// Key(0), Key(1) and on insert in rising order.
std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

// Looks into the library's own state, because a failing export alone would not tell a closed index
// from some other refusal.
bool IndexOpen() { return karvo::storage::IsOpen(State().tree.store); }

// The findings are read only when the check fails, as gtest evaluates the streamed message on
// failure alone; front() on an empty list is never reached.
void ExpectSound(const std::string& file) {
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(file);
  EXPECT_TRUE(report.ok()) << report.findings.front();
}

// The exports take no handle, so the open index is state shared by the whole process. Each test
// therefore has to leave it closed for the next one.
class IndexFileTest : public ::testing::Test {
 protected:
  // Runs even after an ASSERT has left a test early with an index open, and before dir_ is
  // destroyed. A close with nothing open is harmless here, which the second-close test relies on
  // too.
  void TearDown() override { BTCLOSEINDEX(); }

  // A new index holding `keys` keys Key(0)... with record numbers 100 + i.
  std::string MakeIndex(const std::string& name, int keys, int16_t keyLength = 10) {
    // EXPECT is used throughout because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a string. The index is closed on return, and opening it
    // here displaces whichever index was open before.
    std::string file = dir_.File(name);
    EXPECT_EQ(BTCREATE(file.c_str(), keyLength, 0), KARVO_TRUE);
    EXPECT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
    for (int i = 0; i < keys; ++i) EXPECT_EQ(BTADDKEY(Key(i).c_str(), 100 + i), KARVO_TRUE);
    BTCLOSEINDEX();
    return file;
  }

  karvo::testing::TempDir dir_;
};

TEST_F(IndexFileTest, CreateWritesOneHeaderBlockAndOpensNothing) {
  struct Case {
    int16_t keyLength;
    int16_t uniqueKeys;
    uint16_t order;
  };
  // Key lengths 0 and 501 are the two ends of the accepted range. The flags -1 and 3 show that the
  // unique flag is stored as given, not reduced to 0 or 1. Order 28 means 56 entries a node: 56
  // times 18 bytes is 1008, which fits a 1024-byte block.
  const Case cases[] = {{10, 0, 28}, {10, 1, 28}, {10, -1, 28}, {0, 0, 49}, {501, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLength);
    // The name is the same in each round, so every round after the first also creates over the
    // file of the one before.
    const std::string file = dir_.File("new.idx");
    ASSERT_EQ(BTCREATE(file.c_str(), c.keyLength, c.uniqueKeys), KARVO_TRUE);
    EXPECT_EQ(ReadBytes(file), NewIndexBytes(c.order, static_cast<uint16_t>(c.keyLength),
                                             static_cast<uint16_t>(c.uniqueKeys)));
    EXPECT_FALSE(IndexOpen());
    EXPECT_EQ(BTADDKEY("a", 1), KARVO_FALSE);
  }
}

TEST_F(IndexFileTest, CreateOverAFileEmptiesIt) {
  const std::string file = dir_.File("old.dat");
  // Longer than one block on purpose: the comparison below fails if the create overwrites the
  // first 1024 bytes without cutting off the rest.
  WriteBytes(file, std::vector<uint8_t>(5000, 'x'));
  ASSERT_EQ(BTCREATE(file.c_str(), 10, 0), KARVO_TRUE);
  EXPECT_EQ(ReadBytes(file), NewIndexBytes(28, 10, 0));

  const std::string index = MakeIndex("full.idx", 200);
  ASSERT_EQ(BTCREATE(index.c_str(), 10, 0), KARVO_TRUE);
  EXPECT_EQ(ReadBytes(index), NewIndexBytes(28, 10, 0));
}

TEST_F(IndexFileTest, CreateRefusesKeyLengthsOutOfRangeAndTouchesNoFile) {
  const std::string open = MakeIndex("open.idx", 3);
  const std::string existing = dir_.File("existing.dat");
  WriteBytes(existing, std::vector<uint8_t>(100, 'x'));
  // Besides the 16-bit extremes and 502, the first value past the range, the negatives surround
  // the point where key length plus 8 stops being positive: -7 gives 1, -8 gives 0 and -9 gives
  // -1.
  for (const int16_t keyLength :
       std::initializer_list<int16_t>{-1, -7, -8, -9, -32768, 502, 32767}) {
    SCOPED_TRACE(keyLength);
    // Opened again in each round, because even a refused create closes the open index.
    ASSERT_EQ(BTOPENINDEX(open.c_str()), KARVO_TRUE);
    const std::string absent = dir_.File("absent.idx");
    EXPECT_EQ(BTCREATE(absent.c_str(), keyLength, 0), KARVO_FALSE);
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_FALSE(IndexOpen()) << "the open index was not closed first";
    EXPECT_EQ(BTCREATE(existing.c_str(), keyLength, 0), KARVO_FALSE);
    EXPECT_EQ(ReadBytes(existing), std::vector<uint8_t>(100, 'x'));
  }
  ExpectSound(open);
}

TEST_F(IndexFileTest, CreateOverTheOpenIndexReplacesItWithAnEmptyOne) {
  const std::string file = MakeIndex("a.idx", 20);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTFINDKEY(Key(5).c_str()), 105);  // the old root is held
  ASSERT_EQ(BTCREATE(file.c_str(), 10, 0), KARVO_TRUE);
  EXPECT_FALSE(IndexOpen());
  EXPECT_EQ(ReadBytes(file), NewIndexBytes(28, 10, 0));
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(5).c_str()), -1) << "a node of the old contents was used";
  char key[10];
  EXPECT_EQ(BTGETFIRSTKEY(key), -1);
  // One header block and one root block of 1024 bytes each; right after the create the file held
  // the header alone.
  EXPECT_EQ(FileSize(file), 2048);
}

TEST_F(IndexFileTest, NoNodeOfAnEarlierFileIsTakenForOneOfTheNext) {
  // Ten keys stay below the 56 a node holds, so the root never splits and remains block 2, the
  // same number as in b.
  const std::string a = MakeIndex("a.idx", 10);
  const std::string b = dir_.File("b.idx");
  ASSERT_EQ(BTCREATE(b.c_str(), 10, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(b.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTADDKEY("other", 7), KARVO_TRUE);
  BTCLOSEINDEX();
  const std::vector<uint8_t> aBytes = ReadBytes(a);

  // Both roots are block 2.
  ASSERT_EQ(BTOPENINDEX(a.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTFINDKEY(Key(3).c_str()), 103);
  ASSERT_EQ(BTOPENINDEX(b.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(3).c_str()), -1);
  EXPECT_EQ(BTFINDKEY("other"), 7);
  // A change writes the node back, so a root still held from a would put a's keys into b here; the
  // checks on both files below would show it.
  ASSERT_EQ(BTADDKEY("more", 8), KARVO_TRUE);
  BTCLOSEINDEX();
  EXPECT_EQ(ReadBytes(a), aBytes);
  ExpectSound(b);

  // The same file, changed by other means while it was closed.
  ASSERT_EQ(BTOPENINDEX(a.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTFINDKEY(Key(3).c_str()), 103);
  BTCLOSEINDEX();
  // Path and root block number stay the same and only the contents differ, so a node kept from the
  // previous open would still find k0003.
  std::filesystem::copy_file(b, a, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(BTOPENINDEX(a.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(3).c_str()), -1);
  EXPECT_EQ(BTFINDKEY("more"), 8);
}

// Each case builds its unusable file at the first path, starting if it likes from the sound index
// at the second. The member is a plain function pointer, so the lambdas cannot capture anything.
struct OpenFailure {
  const char* name;
  void (*make)(const std::string& file, const std::string& sound);
};

TEST_F(IndexFileTest, OpenRefusesAFileItCannotUseAndLeavesNothingOpen) {
  const OpenFailure cases[] = {
      {"missing", [](const std::string&, const std::string&) {}},
      {"empty", [](const std::string& f, const std::string&) { WriteBytes(f, {}); }},
      {"the open index's header cut short",
       [](const std::string& f, const std::string& sound) {
         std::vector<uint8_t> bytes = ReadBytes(sound);
         // The header's fields and signature lie in the first 42 bytes, so these 1000 bytes still
         // hold good values and the short length has to be what refuses the file.
         bytes.resize(1000);
         WriteBytes(f, bytes);
       }},
      {"foreign", [](const std::string& f,
                     const std::string&) { WriteBytes(f, std::vector<uint8_t>(4096, 'Z')); }},
      {"signature in lower case",
       [](const std::string& f, const std::string& sound) {
         std::filesystem::copy_file(sound, f);
         karvo::testing::PatchBytes(f, 26, {'z', 'e', 'b'});
       }},
      {"order 0",
       [](const std::string& f, const std::string& sound) {
         std::filesystem::copy_file(sound, f);
         karvo::testing::PatchU16(f, 0, 0);
       }},
      {"root at the header",
       [](const std::string& f, const std::string& sound) {
         std::filesystem::copy_file(sound, f);
         // Block 1 is the header itself, so it cannot be the root.
         karvo::testing::PatchI32(f, 8, 1);
       }},
  };
  const std::string sound = MakeIndex("sound.idx", 80);
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("bad.idx");
    // copy_file without options fails when its target exists, so the file of the previous round
    // has to go first.
    std::filesystem::remove(file);
    c.make(file, sound);
    const std::vector<uint8_t> bytes = ReadBytes(file);
    // A sound index is open, with a key found in it, before the bad one is tried. The failed open
    // must drop that index too, so the calls after it find nothing.
    ASSERT_EQ(BTOPENINDEX(sound.c_str()), KARVO_TRUE);
    ASSERT_EQ(BTFINDKEY(Key(1).c_str()), 101);
    EXPECT_EQ(BTOPENINDEX(file.c_str()), KARVO_FALSE);
    EXPECT_FALSE(IndexOpen());
    EXPECT_EQ(BTADDKEY("x", 1), KARVO_FALSE);
    EXPECT_EQ(BTFINDKEY(Key(1).c_str()), -1);
    char key[10];
    EXPECT_EQ(BTGETFIRSTKEY(key), -1);
    EXPECT_EQ(ReadBytes(file), bytes);
    // The missing and the empty file both read as no bytes, so the case name tells them apart: the
    // failed open must not create the missing file.
    EXPECT_EQ(std::filesystem::exists(file), !bytes.empty() || std::string(c.name) == "empty");
  }
  ExpectSound(sound);
}

TEST_F(IndexFileTest, ReopeningTheOpenIndexKeepsItUsable) {
  const std::string file = MakeIndex("a.idx", 100);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  // This key sorts between k0050 and k0051, so it is what a step forward from k0050 must return.
  ASSERT_EQ(BTADDKEY("k0050x", 9), KARVO_TRUE);
  ASSERT_EQ(BTFINDKEY(Key(50).c_str()), 150);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  // Same file: the position goes on where it stood.
  char key[10];
  EXPECT_EQ(BTGETNEXTINDEX(key), 9);
  // Keys come back padded with spaces to the key length and are compared by explicit length, not
  // as a terminated string.
  EXPECT_EQ(std::string(key, 10), "k0050x    ");
  EXPECT_EQ(BTADDKEY("k9999", 1), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY("k0050x"), 9);
  BTCLOSEINDEX();
  // 100 keys from MakeIndex plus the two added here.
  EXPECT_EQ(I32At(BlockOf(file, 1), 22), 102);
  ExpectSound(file);
}

TEST_F(IndexFileTest, SecondCloseWritesNothing) {
  const std::string file = MakeIndex("a.idx", 3);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  const int32_t lastResult = BTCLOSEINDEX();
  // Changes the stored key count behind the library's back. A second close that wrote the header
  // from memory would put 3 back over 12345.
  karvo::testing::PatchI32(file, 22, 12345);
  const std::vector<uint8_t> bytes = ReadBytes(file);
  EXPECT_EQ(BTCLOSEINDEX(), lastResult);
  EXPECT_EQ(ReadBytes(file), bytes);
}

// After each export the header in the file is the one in memory, and the
// file read as it stands is a sound index: a host that dies between calls
// leaves nothing to repair.
// Every field but keyCount is current in the file after every change; keyCount
// is current in memory, and in the file it may lag only while the open mark
// stands there, so that a reopen after a host died recounts.
TEST_F(IndexFileTest, HeaderIsCurrentInTheFileAfterEveryChange) {
  const std::string file = dir_.File("a.idx");
  ASSERT_EQ(BTCREATE(file.c_str(), 10, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  // An ASSERT in here leaves the lambda alone, so the test itself runs on after a failure.
  auto expectCurrent = [&](int32_t keyCount) {
    std::vector<uint8_t> header = BlockOf(file, 1);
    const auto& memory = Fields(State().tree.store).headerBuffer;
    ASSERT_EQ(I32At(std::vector<uint8_t>(memory.begin(), memory.end()), 22), keyCount);
    ASSERT_TRUE(I32At(header, 22) == keyCount || karvo::storage::HasOpenMark(header));
    // The count has been checked above, so memory's value is laid over the file's to keep a
    // permitted lag from failing the comparison of the other fields.
    std::copy_n(memory.begin() + 22, 4, header.begin() + 22);
    ASSERT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 42),
              std::vector<uint8_t>(memory.begin(), memory.begin() + 42));
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(file);
    ASSERT_TRUE(report.ok()) << report.findings.front();
  };
  // Key length 10 gives 56 entries a node: the 57th add splits the root.
  for (int i = 0; i < 56; ++i) {
    ASSERT_EQ(BTADDKEY(Key(i).c_str(), i), KARVO_TRUE);
    expectCurrent(i + 1);
  }
  ASSERT_EQ(BTADDKEY(Key(56).c_str(), 56), KARVO_TRUE);
  std::vector<uint8_t> header = BlockOf(file, 1);
  // The split keeps block 2, takes block 3 for the new node and block 4 for the new root, which
  // leaves 5 as the next new block and three nodes in use.
  EXPECT_EQ(I32At(header, 8), 4) << "rootNode";
  EXPECT_EQ(I32At(header, 12), 5) << "nextNewNode";
  EXPECT_EQ(U16At(header, 20), 3) << "nodesInUse";
  // Read from the file, so after this splitting add the exact count must stand there, without the
  // allowance that expectCurrent makes.
  EXPECT_EQ(I32At(header, 22), 57) << "keyCount";
  expectCurrent(57);

  for (int i = 57; i < 150; ++i) {
    ASSERT_EQ(BTADDKEY(Key(i).c_str(), i), KARVO_TRUE);
    expectCurrent(i + 1);
  }
  // A refused change leaves the header as it was.
  ASSERT_EQ(BTDELETEKEY(Key(3).c_str(), 999), KARVO_FALSE);
  expectCurrent(150);
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(BTDELETEKEY(Key(i).c_str(), i), KARVO_TRUE);
    expectCurrent(149 - i);
  }
  header = BlockOf(file, 1);
  EXPECT_EQ(U16At(header, 20), 1) << "nodesInUse";
  EXPECT_NE(I32At(header, 16), 0) << "freed blocks are on the chain";

  // Closing writes the same header with the exact count and without the open
  // mark, and reopening shows it.
  std::fill_n(header.begin() + 22, 4, uint8_t{0});
  // The count expected after the close is zero because all 150 keys were deleted. The whole block
  // is compared next, so the open mark has to be cleared here as well.
  std::fill_n(header.begin() + karvo::storage::kOpenMarkOffset, karvo::storage::kOpenMarkLength,
              uint8_t{0});
  BTCLOSEINDEX();
  EXPECT_EQ(BlockOf(file, 1), header);
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTADDKEY("again", 1), KARVO_TRUE);
  expectCurrent(1);
}

// A second process holds the index open through the library.
TEST_F(IndexFileTest, AFileAnotherProcessHoldsIsNeitherOpenedNorEmptied) {
  const std::string file = MakeIndex("held.idx", 30);
  const std::vector<uint8_t> bytes = ReadBytes(file);
  {
    karvo::testing::OtherProcess other(
        [&] { return BTOPENINDEX(file.c_str()) == KARVO_TRUE && BTFINDKEY(Key(2).c_str()) == 102; },
        [] { BTCLOSEINDEX(); });
    // Unless the other process really holds the file, the refusals below would prove nothing.
    ASSERT_TRUE(other.holding());

    EXPECT_EQ(BTOPENINDEX(file.c_str()), KARVO_FALSE);
    EXPECT_FALSE(IndexOpen());
    EXPECT_EQ(BTADDKEY("x", 1), KARVO_FALSE);
    EXPECT_EQ(BTCREATE(file.c_str(), 10, 0), KARVO_FALSE);
    // Key length 600 is out of range as well, so this call has two reasons to fail; the one before
    // it has only the lock.
    EXPECT_EQ(BTCREATE(file.c_str(), 600, 0), KARVO_FALSE);
    EXPECT_EQ(ReadBytes(file), bytes) << "a held file was changed";
    // Other files are not affected.
    const std::string free = dir_.File("free.idx");
    EXPECT_EQ(BTCREATE(free.c_str(), 10, 0), KARVO_TRUE);
    EXPECT_EQ(BTOPENINDEX(free.c_str()), KARVO_TRUE);
    BTCLOSEINDEX();
    ASSERT_TRUE(other.Finish());
  }
  // With the other process finished, the same open succeeds and the last of the 30 keys is still
  // there.
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(29).c_str()), 129);
}

}  // namespace
