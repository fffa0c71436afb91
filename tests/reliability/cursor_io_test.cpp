// A delete at a cursor, and the move after it, when the n-th read or write of
// the change fails, for every n the change reaches: the call gives KARVO_OK
// only for a delete that stands in the file, and the next move lands on the
// entry that followed the cursor's, or gives an error; never on another.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/failing_file.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::testing::TempDir;
using Entry = std::pair<std::string, int32_t>;

// Long keys: order 2, so that the delete borrows or merges up the tree.
constexpr int kKeyLength = 200;
constexpr int kEntries = 40;
constexpr int kOn = 19;  // the cursor's entry, counted from 0

std::optional<Entry> EntryOf(KarvoCursor* c) {
  std::string key(kKeyLength, '\0');
  int32_t record = 0;
  if (karvo_cursor_entry(c, key.data(), key.size(), &record) != KARVO_OK) return std::nullopt;
  key.erase(key.find_last_not_of(' ') + 1);
  return Entry{key, record};
}

// Entry i of the index as built: one key, records repeating every 4, so the
// cursor's pair has twins before and after it.
Entry Built(int i) { return {"K", i % 4}; }

TEST(CursorFailedIo, AFailedDeleteAtTheCursorNeverLandsItOnAWrongEntry) {
  const rel::FailingFilesInUse failing;
  TempDir dir;
  const std::string path = dir.File("cursor.idx");
  for (const rel::Transfer transfer : {rel::Transfer::kRead, rel::Transfer::kWrite}) {
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(rel::Describe(transfer)) + " " + std::to_string(n));
      ASSERT_EQ(karvo_create(path.c_str(), kKeyLength, 0), KARVO_OK);
      KarvoIndex* ix = nullptr;
      ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
      for (int i = 0; i < kEntries; ++i)
        ASSERT_EQ(karvo_add(ix, "K", 1, Built(i).second), KARVO_OK);
      KarvoCursor* c = nullptr;
      ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
      ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_OK);
      for (int i = 0; i < kOn; ++i)
        ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK);
      ASSERT_EQ(EntryOf(c), Built(kOn));

      rel::Arm({transfer, n, rel::Failure::kIoError, false});
      const KarvoStatus deleted = karvo_cursor_delete(c);
      const bool hit = rel::FaultHit();
      rel::Disarm();
      if (!hit) {
        EXPECT_EQ(deleted, KARVO_OK);
      } else {
        EXPECT_TRUE(deleted == KARVO_OK || deleted == KARVO_ERR_IO || deleted == KARVO_ERR_DAMAGED)
            << deleted;
      }
      if (deleted == KARVO_OK) {
        EXPECT_EQ(EntryOf(c), std::nullopt) << "between entries";
      }
      // Whether the delete stood or was undone, the entry after the cursor
      // is the one that followed its entry; a cursor whose change failed in a
      // way that leaves that unknown says so. Never another entry.
      const KarvoStatus moved = karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0);
      if (moved == KARVO_OK) {
        EXPECT_EQ(EntryOf(c), Built(kOn + 1));
      } else {
        EXPECT_TRUE(moved == KARVO_ERR_IO || moved == KARVO_ERR_DAMAGED) << moved;
        EXPECT_NE(deleted, KARVO_OK) << "a cursor loses its place only to a failed change";
      }
      EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
      karvo_close(ix);
      // Reopened (a journal left behind is rolled back), the file is sound;
      // a delete reported done stands, a failed one may or may not.
      ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
      int64_t entries = 0;
      ASSERT_EQ(karvo_info(ix, nullptr, nullptr, &entries), KARVO_OK);
      if (deleted == KARVO_OK) {
        EXPECT_EQ(entries, kEntries - 1);
      } else {
        EXPECT_TRUE(entries == kEntries - 1 || entries == kEntries) << entries;
      }
      ASSERT_EQ(karvo_close(ix), KARVO_OK);
      const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
      EXPECT_TRUE(report.ok()) << report.findings.front();
      if (!hit || ::testing::Test::HasFailure()) break;
    }
  }
}

}  // namespace
