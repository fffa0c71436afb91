// Cursors of the handle interface while the index changes under them: walks
// over long runs of equal keys and of identical key/record pairs, in both
// directions, with changes ahead, behind and at the cursor, each step
// compared with a model of the index and its cursors; deleting at a cursor;
// and what a cursor that is closed, of a closed handle or between entries
// does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "support/cursor_model.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

using karvo::testing::CursorModel;
using karvo::testing::TempDir;
using Entry = CursorModel::Entry;
using Move = CursorModel::Move;

// Long keys give nodes of a few entries, so that a run of equal keys spans
// many nodes and each walk meets splits, borrows and merges.
constexpr int kKeyLength = 120;

std::string Fitted(const std::string& key) { return karvo::testing::Fit(key, kKeyLength); }

KarvoMove ToKarvo(Move move) {
  switch (move) {
    case Move::kFirst: return KARVO_MOVE_FIRST;
    case Move::kLast: return KARVO_MOVE_LAST;
    case Move::kNext: return KARVO_MOVE_NEXT;
    case Move::kPrevious: return KARVO_MOVE_PREVIOUS;
  }
  return KARVO_MOVE_FIRST;
}

// One index with its model; every call goes to both, and every move is
// checked against the model.
class Harness {
 public:
  explicit Harness(const std::string& path) : path_(path) {
    EXPECT_EQ(karvo_create(path.c_str(), kKeyLength, 0), KARVO_OK);
    EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &ix_), KARVO_OK);
  }
  ~Harness() {
    for (KarvoCursor* c : cursors_) EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
    EXPECT_EQ(karvo_close(ix_), KARVO_OK);
  }

  size_t OpenCursor() {
    KarvoCursor* c = nullptr;
    EXPECT_EQ(karvo_cursor_open(ix_, &c), KARVO_OK);
    cursors_.push_back(c);
    return model_.OpenCursor();
  }

  void Add(const std::string& key, int32_t record) {
    ASSERT_EQ(karvo_add(ix_, key.data(), key.size(), record), KARVO_OK);
    model_.Add(Fitted(key), record);
  }

  void Delete(const Entry& e) {
    const bool present = model_.Delete(e.first, e.second);
    EXPECT_EQ(karvo_delete(ix_, e.first.data(), e.first.size(), e.second),
              present ? KARVO_OK : KARVO_NOT_FOUND);
  }

  void DeleteAt(size_t c) {
    const bool on = model_.DeleteAt(c);
    EXPECT_EQ(karvo_cursor_delete(cursors_[c]), on ? KARVO_OK : KARVO_NOT_FOUND);
  }

  // The move on both; the entry it lands on, nothing when it is off.
  std::optional<Entry> MoveCursor(size_t c, Move move) {
    std::optional<Entry> expected = model_.MoveCursor(c, move);
    const KarvoStatus status = karvo_cursor_move(cursors_[c], ToKarvo(move), nullptr, 0);
    EXPECT_EQ(status, expected ? KARVO_OK : KARVO_NOT_FOUND);
    const std::optional<Entry> got = EntryAt(c);
    EXPECT_EQ(got, expected);
    return expected;
  }

  std::optional<Entry> EntryAt(size_t c) const {
    char key[kKeyLength];
    int32_t record = 0;
    if (karvo_cursor_entry(cursors_[c], key, sizeof key, &record) != KARVO_OK) return std::nullopt;
    return Entry{std::string(key, kKeyLength), record};
  }

  // Every entry, read by a fresh cursor, against the model; and the file
  // against the verifier.
  void CheckAll() {
    KarvoCursor* c = nullptr;
    ASSERT_EQ(karvo_cursor_open(ix_, &c), KARVO_OK);
    std::vector<Entry> all;
    int32_t record = 0;
    char key[kKeyLength];
    while (karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0) == KARVO_OK) {
      ASSERT_EQ(karvo_cursor_entry(c, key, sizeof key, &record), KARVO_OK);
      all.emplace_back(std::string(key, kKeyLength), record);
    }
    EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
    EXPECT_EQ(all, model_.Entries());
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path_);
    EXPECT_TRUE(report.ok()) << report.findings.front();
  }

  CursorModel& model() { return model_; }
  KarvoIndex* index() { return ix_; }
  KarvoCursor* cursor(size_t c) { return cursors_[c]; }

 private:
  std::string path_;
  KarvoIndex* ix_ = nullptr;
  std::vector<KarvoCursor*> cursors_;
  CursorModel model_;
};

// Three runs of 60 equal keys whose records repeat every 4 (so identical
// pairs repeat), between a few distinct keys.
void Fill(Harness& h) {
  for (const char* key : {"B", "D", "F"}) h.Add(key, 1);
  for (int i = 0; i < 180; ++i) h.Add(std::string("K") + static_cast<char>('a' + i % 3), i / 3 % 4);
  for (const char* key : {"T", "V", "X"}) h.Add(key, 2);
}

struct WalkCase {
  const char* name;
  // Runs after each of the first 200 steps of the walk with cursor 0 (so
  // that walks adding ahead end); `forward` tells the walk's direction,
  // `step` counts the steps from 1.
  std::function<void(Harness&, bool forward, int step)> change;
};

const WalkCase kWalkCases[] = {
    {"delete the current entry by key and record",
     [](Harness& h, bool, int) { h.Delete(*h.model().EntryAt(0)); }},
    {"delete an entry ahead",
     [](Harness& h, bool forward, int) {
       if (auto e = h.model().Near(0, forward ? 3 : -3)) h.Delete(*e);
     }},
    {"delete an entry behind",
     [](Harness& h, bool forward, int) {
       if (auto e = h.model().Near(0, forward ? -2 : 2)) h.Delete(*e);
     }},
    {"add ahead into the run after the current one",
     [](Harness& h, bool forward, int step) {
       if (auto e = h.model().Near(0, forward ? 70 : -70)) h.Add(e->first, 100 + step);
     }},
    {"add behind, past the end the walk came from",
     [](Harness& h, bool forward, int step) { h.Add(forward ? "A" : "Z", step); }},
    {"add an entry with the current key",
     [](Harness& h, bool, int step) { h.Add(h.model().EntryAt(0)->first, step % 4); }},
    {"delete the current pair and add it again",
     [](Harness& h, bool, int) {
       const Entry e = *h.model().EntryAt(0);
       h.Delete(e);
       h.Add(e.first, e.second);
     }},
    {"delete at the cursor", [](Harness& h, bool, int) { h.DeleteAt(0); }},
    {"delete at the cursor every other step and add the pair again",
     [](Harness& h, bool, int step) {
       if (step % 2 != 0) return;
       const Entry e = *h.model().EntryAt(0);
       h.DeleteAt(0);
       h.Add(e.first, e.second);
     }},
    {"a second cursor walking the other way deletes at itself",
     [](Harness& h, bool forward, int step) {
       if (step == 1) h.OpenCursor();
       h.MoveCursor(1, forward ? Move::kPrevious : Move::kNext);
       h.DeleteAt(1);
     }},
    {"a second cursor in step with the first deletes their entry",
     [](Harness& h, bool forward, int step) {
       if (step == 1) {
         h.OpenCursor();
         h.MoveCursor(1, forward ? Move::kFirst : Move::kLast);
       } else {
         h.MoveCursor(1, forward ? Move::kNext : Move::kPrevious);
       }
       if (step % 3 == 0) h.DeleteAt(1);
     }},
};

TEST(CursorWalkTest, EachWalkThroughChangesMatchesTheModel) {
  TempDir dir;
  for (const WalkCase& walk : kWalkCases) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(walk.name) + (forward ? ", forward" : ", backward"));
      const std::string path = dir.File("walk.idx");
      {
        Harness h(path);
        Fill(h);
        const size_t c = h.OpenCursor();
        int step = 0;
        for (auto e = h.MoveCursor(c, forward ? Move::kFirst : Move::kLast); e;
             e = h.MoveCursor(c, forward ? Move::kNext : Move::kPrevious)) {
          ASSERT_LT(++step, 2000) << "the walk does not end";
          if (step <= 200) walk.change(h, forward, step);
          if (::testing::Test::HasFailure()) return;
        }
        h.CheckAll();
      }
      std::filesystem::remove(path);
    }
  }
}

// A walk that adds an entry with its own key at every step goes on past the
// run's old end by as many entries as it added ahead, and then ends.
TEST(CursorWalkTest, AWalkThatAddsAtEachStepEnds) {
  TempDir dir;
  Harness h(dir.File("grow.idx"));
  for (int i = 0; i < 50; ++i) h.Add("K", i);
  const size_t c = h.OpenCursor();
  int steps = 0;
  for (auto e = h.MoveCursor(c, Move::kFirst); e && steps < 1000;
       e = h.MoveCursor(c, Move::kNext)) {
    if (++steps <= 100) h.Add("K", 1000 + steps);
  }
  EXPECT_EQ(steps, 150);
  EXPECT_EQ(h.MoveCursor(c, Move::kNext), h.model().Entries().front()) << "off the index: first";
  h.CheckAll();
}

// The gap a deleted entry leaves: NEXT and PREVIOUS give the entries around
// it; an entry added into it falls behind the cursor with a smaller key and
// ahead of it with the same key or a greater one.
TEST(CursorGapTest, EntriesAddedIntoTheGapFallOnTheSideTheirKeyGives) {
  struct Case {
    const char* added;
    bool ahead;
  };
  const Case cases[] = {{"c", false}, {"d", true}, {"dd", true}, {"e", true}};
  TempDir dir;
  for (const Case& k : cases) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(k.added) + (forward ? " NEXT" : " PREVIOUS"));
      const std::string path = dir.File(std::string(k.added) + (forward ? "f" : "b") + ".idx");
      Harness h(path);
      for (const char* key : {"a", "c", "d", "f", "g"}) h.Add(key, 1);
      const size_t c = h.OpenCursor();
      h.MoveCursor(c, Move::kFirst);
      h.MoveCursor(c, Move::kNext);
      h.MoveCursor(c, Move::kNext);  // on d
      h.DeleteAt(c);
      EXPECT_EQ(h.EntryAt(c), std::nullopt) << "between entries";
      h.DeleteAt(c);  // nothing there: nothing changes
      h.Add(k.added, 7);
      const auto e = h.MoveCursor(c, forward ? Move::kNext : Move::kPrevious);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->second == 7, k.ahead == forward);
      h.CheckAll();
    }
  }
}

// Deleting every entry at the cursor leaves it in an empty index; an entry
// added then is met by NEXT and PREVIOUS alike.
TEST(CursorGapTest, AGapInAnEmptyIndexMeetsTheNextEntryAdded) {
  TempDir dir;
  Harness h(dir.File("empty.idx"));
  for (int i = 0; i < 40; ++i) h.Add("K", i % 3);
  const size_t c = h.OpenCursor();
  h.MoveCursor(c, Move::kLast);
  for (int i = 0; i < 40; ++i) {
    h.DeleteAt(c);
    h.MoveCursor(c, Move::kPrevious);
  }
  EXPECT_TRUE(h.model().Entries().empty());
  h.Add("K", 5);
  EXPECT_EQ(h.MoveCursor(c, Move::kNext), (Entry{Fitted("K"), 5}));
  h.CheckAll();
}

// Bad cursors and cursor deletes that cannot be done: a status, and the
// index unchanged.
TEST(CursorDeleteTest, WhatCannotBeDeletedGivesAStatusAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("bad.idx");
  {
    Harness h(path);
    h.Add("a", 1);
    h.Add("b", 2);
    const size_t c = h.OpenCursor();
    h.DeleteAt(c);  // a new cursor is off the index
    h.MoveCursor(c, Move::kLast);
    h.MoveCursor(c, Move::kNext);
    h.DeleteAt(c);  // off again, past the end
    EXPECT_EQ(karvo_cursor_delete(nullptr), KARVO_ERR_BAD_HANDLE);
    h.CheckAll();
  }
  KarvoIndex* reader = nullptr;
  ASSERT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &reader), KARVO_OK);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(reader, &c), KARVO_OK);
  ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_OK);
  EXPECT_EQ(karvo_cursor_delete(c), KARVO_ERR_READ_ONLY);
  int64_t entries = 0;
  ASSERT_EQ(karvo_info(reader, nullptr, nullptr, &entries), KARVO_OK);
  EXPECT_EQ(entries, 2);
  ASSERT_EQ(karvo_close(reader), KARVO_OK);
  EXPECT_EQ(karvo_cursor_delete(c), KARVO_ERR_BAD_HANDLE) << "a cursor of a closed handle";
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
  // Closed twice, and used after its close: the cursor is known as closed.
  EXPECT_EQ(karvo_cursor_close(c), KARVO_ERR_BAD_HANDLE);
  EXPECT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_ERR_BAD_HANDLE);
  EXPECT_EQ(karvo_cursor_delete(c), KARVO_ERR_BAD_HANDLE);
}

}  // namespace
