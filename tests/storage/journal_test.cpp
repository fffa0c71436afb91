// The journal beside an index as an open finds it, and what a change does
// when no journal can be had; also the partial block an interrupted
// extension leaves at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "storage/journal.h"
#include "support/test_support.h"

namespace {

using karvo::storage::Block;
using karvo::storage::JournalImage;
using karvo::storage::kBlockSize;
using karvo::testing::FileSize;
using karvo::testing::ReadBytes;
using karvo::testing::TempDir;
using karvo::testing::WriteBytes;

std::string Key(int i) { return "key" + std::to_string(i); }

// Keys listed through the exports, each with its record.
std::vector<std::pair<std::string, int32_t>> Listed() {
  std::vector<std::pair<std::string, int32_t>> out;
  char key[9] = {};
  for (int32_t r = BTGETFIRSTKEY(key); key[0] != 0; r = BTGETNEXTINDEX(key)) {
    out.emplace_back(std::string(key, 8), r);
    key[0] = 0;
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("words.idx");
    ASSERT_EQ(BTCREATE(path_.c_str(), 8, 1), KARVO_TRUE);
    Add(0, 200);
    ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    before_ = Listed();
    BTCLOSEINDEX();
  }
  void TearDown() override { BTCLOSEINDEX(); }

  void Add(int from, int to) {
    ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    for (int i = from; i < to; ++i) ASSERT_EQ(BTADDKEY(Key(i).c_str(), i), KARVO_TRUE);
    BTCLOSEINDEX();
  }

  // A journal that restores the whole file as `bytes` holds it.
  static std::vector<uint8_t> JournalOf(const std::vector<uint8_t>& bytes,
                                        const std::string& name) {
    std::vector<JournalImage> images;
    for (size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
      JournalImage j;
      j.block = static_cast<int32_t>(at / kBlockSize + 1);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kBlockSize, j.image.begin());
      images.push_back(j);
    }
    std::vector<uint8_t> out;
    karvo::storage::EncodeJournal(name, static_cast<int64_t>(bytes.size()), images, out);
    return out;
  }

  // The same journal, recording that its change finishes with the file as
  // `after` holds it, at `length` (after's own when 0).
  static std::vector<uint8_t> JournalFinishingAs(const std::vector<uint8_t>& bytes,
                                                 const std::vector<uint8_t>& after,
                                                 int64_t length = 0) {
    auto imagesOf = [](const std::vector<uint8_t>& file, size_t from) {
      std::vector<JournalImage> images;
      for (size_t at = from; at + kBlockSize <= file.size(); at += kBlockSize) {
        JournalImage j;
        j.block = static_cast<int32_t>(at / kBlockSize + 1);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), kBlockSize, j.image.begin());
        images.push_back(j);
      }
      return images;
    };
    karvo::storage::Block header{};
    std::copy_n(after.begin(), kBlockSize, header.begin());
    std::vector<uint8_t> out;
    karvo::storage::EncodeJournal("words.idx", static_cast<int64_t>(bytes.size()),
                                  imagesOf(bytes, 0),
                                  length != 0 ? length : static_cast<int64_t>(after.size()),
                                  imagesOf(after, kBlockSize), header, out);
    return out;
  }

  std::string Journal() const { return path_ + "-journal"; }

  TempDir dir_;
  std::string path_;
  std::vector<std::pair<std::string, int32_t>> before_;
};

// A journal of the index's 200 keys beside the file as a change to 300 keys
// left it when cut off before its header was written: valid, it takes the
// index back to its 200 keys; spoiled in any way, it is ignored and left
// alone. One that records its change's finish, which the file holds (a
// flushed change a power loss kept the journal of), is removed with nothing
// undone; so is one made for another state of the file (here the finished
// 300 keys, whose header is no longer the journal's), never applied.
TEST_F(JournalTest, AnOpenRollsBackOnlyAJournalValidForItsIndex) {
  const std::vector<uint8_t> old = ReadBytes(path_);
  std::vector<uint8_t> otherKind = old;
  otherKind[2] = 9;  // key length of another index
  std::vector<uint8_t> changed;
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> journal;
    bool rolledBack;
    bool finished = false;  // removed, nothing undone
    // The file as a change cut off before its header was written leaves it:
    // the new blocks under the old header.
    bool cutOff = false;
  };
  const Case cases[] = {
      {"valid", [&] { return JournalOf(old, "words.idx"); }, true, false, true},
      {"made for the state before a finished change", [&] { return JournalOf(old, "words.idx"); },
       false, true},
      {"cut short (torn)",
       [&] {
         auto j = JournalOf(old, "words.idx");
         j.resize(j.size() / 2);
         return j;
       },
       false},
      {"one byte changed",
       [&] {
         auto j = JournalOf(old, "words.idx");
         j[j.size() / 2] ^= 1;
         return j;
       },
       false},
      {"names another file", [&] { return JournalOf(old, "other.idx"); }, false},
      {"of an index of another kind", [&] { return JournalOf(otherKind, "words.idx"); }, false},
      {"invalidated (magic zeroed)",
       [&] {
         auto j = JournalOf(old, "words.idx");
         std::fill_n(j.begin(), karvo::storage::kJournalMagicLength, uint8_t{0});
         return j;
       },
       false},
      {"empty", [] { return std::vector<uint8_t>{}; }, false},
      {"recording a finish the file holds", [&] { return JournalFinishingAs(old, changed); }, false,
       true},
      {"recording a finish with another block",
       [&] {
         std::vector<uint8_t> other = changed;
         other[3 * kBlockSize + 10] ^= 1;
         return JournalFinishingAs(old, other);
       },
       true, false, true},
      {"recording a finish with another header field",
       [&] {
         std::vector<uint8_t> other = changed;
         other[22] ^= 1;  // keyCount
         return JournalFinishingAs(old, other);
       },
       true, false, true},
      {"recording a finish at another length",
       [&] {
         return JournalFinishingAs(old, changed, static_cast<int64_t>(changed.size()) + kBlockSize);
       },
       true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path_, old);
    Add(200, 300);
    changed = ReadBytes(path_);
    const std::vector<uint8_t> journal = c.journal();
    if (c.cutOff) {
      std::copy_n(old.begin(), kBlockSize, changed.begin());
      WriteBytes(path_, changed);
    }
    WriteBytes(Journal(), journal);
    const karvo::btree::VerifyReport seen = karvo::btree::VerifyIndexFile(path_);
    EXPECT_EQ(seen.journal, c.rolledBack) << "the verifier says what the next open will do";

    ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    EXPECT_EQ(Listed().size(), c.rolledBack ? 200u : 300u);
    BTCLOSEINDEX();
    if (c.rolledBack) {
      EXPECT_FALSE(std::filesystem::exists(Journal())) << "a rolled-back journal is removed";
      EXPECT_EQ(ReadBytes(path_), old);
    } else if (c.finished) {
      EXPECT_FALSE(std::filesystem::exists(Journal())) << "a finished or stale journal is removed";
      EXPECT_EQ(ReadBytes(path_), changed);
    } else {
      EXPECT_EQ(ReadBytes(Journal()), journal) << "an ignored journal is left alone";
      EXPECT_EQ(ReadBytes(path_), changed);
    }
    std::filesystem::remove(Journal());
  }
}

TEST_F(JournalTest, CreateRemovesAJournalLeftUnderItsName) {
  WriteBytes(Journal(), JournalOf(ReadBytes(path_), "words.idx"));
  ASSERT_EQ(BTCREATE(path_.c_str(), 8, 1), KARVO_TRUE);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  EXPECT_TRUE(Listed().empty());
}

// With no journal to be had (here a directory stands under its name, as a
// read-only directory would refuse one), a change of one block still works;
// a change of several blocks is refused with nothing written; reads work.
TEST_F(JournalTest, WithoutAJournalOnlyOneBlockChangesAreMade) {
  ASSERT_TRUE(std::filesystem::create_directory(Journal()));
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  // Adds go in until one would split its leaf.
  int added = 200;
  std::vector<uint8_t> bytes;
  for (; added < 400; ++added) {
    bytes = ReadBytes(path_);
    if (BTADDKEY(Key(added).c_str(), added) == KARVO_FALSE) break;
  }
  ASSERT_GT(added, 200) << "the first add already split";
  ASSERT_LT(added, 400) << "no add split";
  EXPECT_EQ(ReadBytes(path_), bytes) << "the refused split wrote nothing";
  EXPECT_EQ(BTDELETEKEY(Key(200).c_str(), 200), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY(Key(7).c_str()), 7);
  BTCLOSEINDEX();
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path_);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  EXPECT_EQ(report.entries, report.header.keyCount);
}

// A host stopped while extending the file can leave part of a block at the
// end; when no block number reaches it, the next open cuts it off.
TEST_F(JournalTest, APartialBlockNothingReachesIsCutAtOpen) {
  std::vector<uint8_t> bytes = ReadBytes(path_);
  const size_t whole = bytes.size();
  bytes.resize(whole + 300, 0xAB);
  WriteBytes(path_, bytes);
  ASSERT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
  EXPECT_EQ(FileSize(path_), static_cast<int64_t>(whole));
  for (int i = 200; i < 400; ++i) ASSERT_EQ(BTADDKEY(Key(i).c_str(), i), KARVO_TRUE) << i;
  BTCLOSEINDEX();
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path_);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  EXPECT_EQ(report.entries, 400);
}

}  // namespace

namespace {

// A journal records the checksum of each half of every block its change
// writes, as SectorChecksum gives it, whatever the bytes: blocks of zeros,
// of one byte, of bytes that differ in each half only.
TEST(JournalEncodingTest, EachWrittenBlockHasTheSectorChecksumOfEachHalf) {
  std::vector<JournalImage> written(4);
  for (size_t k = 0; k < written.size(); ++k) written[k].block = static_cast<int32_t>(k) + 2;
  written[1].image.fill(0xA5);
  for (size_t i = 0; i < kBlockSize; ++i) {
    written[2].image[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    written[3].image[i] = static_cast<uint8_t>(i < kBlockSize / 2 ? 7 : i);
  }
  Block header{};
  header[0] = 1;
  std::vector<uint8_t> bytes;
  karvo::storage::EncodeJournalBySector("x.idx", 1024, {}, int64_t{5} * 1024, written, header,
                                        bytes);
  int64_t length = 0;
  std::vector<JournalImage> images;
  karvo::storage::JournalFinish finish;
  ASSERT_TRUE(karvo::storage::DecodeJournal(bytes, "x.idx", length, images, &finish));
  ASSERT_TRUE(finish.bySector);
  ASSERT_EQ(finish.halves.size(), written.size());
  for (size_t k = 0; k < written.size(); ++k) {
    const std::span<const uint8_t> image(written[k].image);
    EXPECT_EQ(finish.halves[k][0],
              karvo::storage::SectorChecksum(image.first(karvo::storage::kSectorSize)))
        << "block " << k;
    EXPECT_EQ(finish.halves[k][1],
              karvo::storage::SectorChecksum(image.subspan(karvo::storage::kSectorSize)))
        << "block " << k;
  }
}

}  // namespace
