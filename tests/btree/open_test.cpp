// The open of a file whose host ended without closing it: its keyCount is
// recounted with the tree walk, and only a walk that met no damage may
// replace the header's count; otherwise the mark stays for the next open.
#include "btree/open.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/block_store.h"
#include "storage/block_store_internal.h"
#include "support/file_damage.h"
#include "support/index_fixture.h"
#include "support/test_support.h"

namespace karvo::testing {
namespace {

using storage::OpenOutcome;

// Root 2 with leaves 3 (keys 10, 11) and 4 (30, 31, 32) around key 20:
// six entries; the header claims 99.
IndexLayout Marked() {
  IndexLayout layout;
  layout.nodes[2] = Inner(3, {{20, 4}});
  layout.nodes[3] = Leaf({10, 11});
  layout.nodes[4] = Leaf({30, 31, 32});
  layout.keyCount = 99;
  return layout;
}

void SetOpenMark(const std::string& path) {
  PatchBytes(path, storage::kOpenMarkOffset,
             std::vector<uint8_t>(storage::kOpenMark.begin(), storage::kOpenMark.end()));
}

struct RecountCase {
  const char* name;
  std::function<void(IndexLayout&)> shape;
  bool counted;  // the walk met no damage: the count replaces the header's
  uint32_t keyCount;
};

TEST(RecountTest, OnlyAWalkWithoutDamageReplacesTheCount) {
  const RecountCase cases[] = {
      {"a sound tree", [](IndexLayout&) {}, true, 6},
      {"a leaf root, empty",
       [](IndexLayout& l) {
         l.nodes = {{2, Leaf({})}};
       },
       true, 0},
      {"both children the same leaf",
       [](IndexLayout& l) {
         l.nodes[2] = Inner(3, {{20, 3}});
       },
       false, 99},
      {"a child past the end of the file",
       [](IndexLayout& l) {
         l.nodes[2] = Inner(3, {{20, 9}});
       },
       false, 99},
      {"a child that is the header",
       [](IndexLayout& l) {
         l.nodes[2] = Inner(3, {{20, 1}});
       },
       false, 99},
      {"a leaf entry with a child", [](IndexLayout& l) { l.nodes[4].entries[1].child = 3; }, false,
       99},
      {"a child that names its own parent",
       [](IndexLayout& l) {
         l.nodes[2] = Inner(2, {{20, 4}});
       },
       false, 99},
  };
  for (const RecountCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("m.idx");
    IndexLayout layout = Marked();
    c.shape(layout);
    WriteFixture(path, layout);
    SetOpenMark(path);

    storage::BlockStore s;
    const storage::OpenResult writer = btree::OpenIndex(s, path.c_str());
    ASSERT_EQ(writer.outcome, OpenOutcome::kOpened);
    EXPECT_EQ(writer.recounted, c.counted);
    EXPECT_EQ(storage::KeyCount(s), c.keyCount);
    // A count that could not be made keeps the mark, so that the close
    // leaves it in the file and the next open counts again.
    EXPECT_EQ(storage::HasOpenMark(storage::HeaderImage(s)), !c.counted);
    EXPECT_TRUE(storage::CloseIndex(s));
    const std::vector<uint8_t> header = BlockOf(path, 1);
    EXPECT_EQ(header[storage::kOpenMarkOffset] == 'K', !c.counted);

    // A reader counts in memory only, and without a count it cannot read
    // the file exactly.
    SetOpenMark(path);
    storage::OpenOptions shared;
    shared.readOnly = true;
    const storage::OpenResult reader = btree::OpenIndex(s, path.c_str(), shared);
    EXPECT_EQ(reader.outcome, c.counted ? OpenOutcome::kOpened : OpenOutcome::kNeedsWriter);
    if (c.counted) {
      EXPECT_EQ(storage::KeyCount(s), c.keyCount);
    }
    storage::CloseIndex(s);
  }
}

// The storage layer alone cannot walk the tree: an open without a count
// never takes the header's count for a sound one, nor makes one up.
TEST(RecountTest, AnOpenWithoutACountKeepsTheMark) {
  TempDir dir;
  const std::string path = dir.File("m.idx");
  WriteFixture(path, Marked());
  SetOpenMark(path);
  storage::BlockStore s;
  const storage::OpenResult opened = storage::OpenIndex(s, path.c_str());
  ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
  EXPECT_FALSE(opened.recounted);
  EXPECT_EQ(storage::KeyCount(s), 99U);
  EXPECT_TRUE(storage::CloseIndex(s));
  EXPECT_EQ(BlockOf(path, 1)[storage::kOpenMarkOffset], 'K');
}

// A reader that cannot write the file reads it as a journal of a change cut
// off part-way restores it: the count is of those blocks, not the file's.
TEST(RecountTest, ReadsTheJournalsImagesInPlaceOfTheFilesBlocks) {
  TempDir dir;
  const std::string path = dir.File("m.idx");
  WriteFixture(path, Marked());
  SetOpenMark(path);
  storage::BlockStore s;
  storage::OpenOptions shared;
  shared.readOnly = true;
  ASSERT_EQ(btree::OpenIndex(s, path.c_str(), shared).outcome, OpenOutcome::kOpened);
  int64_t fromFile = 0;
  ASSERT_TRUE(btree::CountEntries(s, fromFile));
  EXPECT_EQ(fromFile, 6);

  // With block 4 as a journal holds it: one entry fewer.
  IndexLayout older = Marked();
  older.nodes[4] = Leaf({30, 31});
  const std::string olderPath = dir.File("older.idx");
  WriteFixture(olderPath, older);
  storage::JournalImage image;
  image.block = 4;
  const std::vector<uint8_t> bytes = BlockOf(olderPath, 4);
  std::copy(bytes.begin(), bytes.end(), image.image.begin());
  Fields(s).overlay = {image};
  int64_t fromJournal = 0;
  ASSERT_TRUE(btree::CountEntries(s, fromJournal));
  EXPECT_EQ(fromJournal, 5);
  storage::CloseIndex(s);
}

}  // namespace
}  // namespace karvo::testing
