// Transactions on a handle: what the handle sees between begin and its end,
// what the file holds after a commit, a rollback or a close, the status of
// every call that misuses one, cursors across its end, a forked child, two
// threads on one handle, and the thirteen exports beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "storage/format.h"
#include "support/file_damage.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

using karvo::testing::Fit;
using karvo::testing::ReadBytes;
using karvo::testing::TempDir;

// Every entry as (fitted key, record), sorted, so that two lists compare
// whatever the order of equal keys.
using Entries = std::vector<std::pair<std::string, int32_t>>;

// Key k: "k0000" and on, cut to a shorter key length (all one key at 0).
std::string KeyText(int k, int keyLength = 5) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", k);
  return std::string(text).substr(0, static_cast<size_t>(std::min(keyLength, 5)));
}

KarvoStatus Add(KarvoIndex* ix, const std::string& key, int32_t record) {
  return karvo_add(ix, key.data(), key.size(), record);
}
KarvoStatus Delete(KarvoIndex* ix, const std::string& key, int32_t record) {
  return karvo_delete(ix, key.data(), key.size(), record);
}
KarvoStatus Find(KarvoIndex* ix, const std::string& key, int32_t* record) {
  return karvo_find(ix, key.data(), key.size(), record);
}

// The entries a cursor walk of the handle meets, and their count by karvo_info.
Entries Walk(KarvoIndex* ix) {
  int keyLength = 0;
  int64_t count = -1;
  EXPECT_EQ(karvo_info(ix, &keyLength, nullptr, &count), KARVO_OK);
  KarvoCursor* c = nullptr;
  EXPECT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  Entries out;
  std::string key(static_cast<size_t>(keyLength), '\0');
  int32_t record = 0;
  while (karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0) == KARVO_OK &&
         out.size() <= static_cast<size_t>(count)) {
    EXPECT_EQ(karvo_cursor_entry(c, key.data(), key.size(), &record), KARVO_OK);
    out.emplace_back(key, record);
  }
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
  EXPECT_EQ(static_cast<int64_t>(out.size()), count) << "karvo_info's count";
  std::sort(out.begin(), out.end());
  return out;
}

Entries Sorted(Entries e) {
  std::sort(e.begin(), e.end());
  return e;
}

// Block n of a file, read alone (the file may be a sparse one of terabytes).
std::vector<uint8_t> BlockAt(const std::string& path, int32_t n) {
  std::vector<uint8_t> block(1024);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pread(fd, block.data(), block.size(), (int64_t{n} - 1) * 1024), 1024);
  if (fd >= 0) ::close(fd);
  return block;
}

// The closed file as a fresh reader finds it, after the verifier's check.
Entries InFile(const std::string& path) {
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  KarvoIndex* ix = nullptr;
  EXPECT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix), KARVO_OK);
  Entries out = Walk(ix);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(report.entries, static_cast<int64_t>(out.size()));
  return out;
}

class TransactionTest : public ::testing::Test {
 protected:
  std::string Created(const std::string& name, int keyLength, bool unique) {
    std::string path = dir_.File(name);
    EXPECT_EQ(karvo_create(path.c_str(), keyLength, unique ? 1 : 0), KARVO_OK);
    return path;
  }
  static KarvoIndex* Opened(const std::string& path, unsigned flags = 0) {
    KarvoIndex* ix = nullptr;
    EXPECT_EQ(karvo_open(path.c_str(), flags, 0, &ix), KARVO_OK) << path;
    return ix;
  }
  // An index holding k0000 .. k(n-1), record k, closed; its entries.
  Entries Filled(const std::string& path, int n) {
    KarvoIndex* ix = Opened(path);
    int keyLength = 0;
    EXPECT_EQ(karvo_info(ix, &keyLength, nullptr, nullptr), KARVO_OK);
    for (int k = 0; k < n; ++k) EXPECT_EQ(Add(ix, KeyText(k, keyLength), k), KARVO_OK);
    Entries e = Walk(ix);
    EXPECT_EQ(karvo_close(ix), KARVO_OK);
    return e;
  }
  TempDir dir_;
};

enum class End { kCommit, kRollback, kClose };

struct EndCase {
  const char* name;
  int keyLength;
  bool unique;
  int changes;  // adds of new keys; every third existing entry is deleted too
  End end;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TransactionEnds : public TransactionTest, public ::testing::WithParamInterface<EndCase> {};

// Adds (splits up to new roots), deletes and cursor deletes (borrows and
// merges) inside a transaction: the handle's finds, cursors and count see
// every one, the file none until the commit. After a commit the file holds
// all of them; after a rollback or a close with the transaction open it is
// byte for byte the file closed before begin.
TEST_P(TransactionEnds, TheHandleSeesItsChangesAndTheFileAllOrNone) {
  const EndCase c = GetParam();
  const auto keyOf = [&](int k) { return KeyText(k, c.keyLength); };
  const std::string path = Created("t.idx", c.keyLength, c.unique);
  constexpr int kBase = 40;
  const Entries before = Filled(path, kBase);
  const std::vector<uint8_t> closedBefore = ReadBytes(path);

  KarvoIndex* ix = Opened(path);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  Entries model = before;
  const auto drop = [&](const std::string& key, int32_t record) {
    model.erase(std::find(model.begin(), model.end(), std::pair{Fit(key, c.keyLength), record}));
  };
  for (int i = 0; i < c.changes; ++i) {
    // Scrambled, and in a duplicate index repeating keys it holds already.
    const int k = c.unique ? kBase + (i * 37) % c.changes : (i * 37) % (kBase + c.changes);
    const KarvoStatus added = Add(ix, keyOf(k), 1000 + i);
    const bool present = std::any_of(model.begin(), model.end(), [&](const auto& e) {
      return e.first == Fit(keyOf(k), c.keyLength);
    });
    ASSERT_EQ(added, c.unique && present ? KARVO_KEY_PRESENT : KARVO_OK) << i;
    if (added == KARVO_OK) model.emplace_back(Fit(keyOf(k), c.keyLength), 1000 + i);
  }
  for (int k = 0; k < kBase; k += 3) {
    ASSERT_EQ(Delete(ix, keyOf(k), k), KARVO_OK) << k;
    drop(keyOf(k), k);
  }
  // A cursor deletes the entry after each it lands on from the front.
  KarvoCursor* cursor = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &cursor), KARVO_OK);
  std::string key(static_cast<size_t>(c.keyLength), '\0');
  int32_t record = 0;
  for (int n = 0; n < 10 && karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0) == KARVO_OK;
       ++n) {
    if (karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0) != KARVO_OK) break;
    ASSERT_EQ(karvo_cursor_entry(cursor, key.data(), key.size(), &record), KARVO_OK);
    ASSERT_EQ(karvo_cursor_delete(cursor), KARVO_OK);
    model.erase(std::find(model.begin(), model.end(), std::pair{key, record}));
  }
  ASSERT_EQ(karvo_cursor_close(cursor), KARVO_OK);
  const Entries after = Sorted(model);

  EXPECT_EQ(Walk(ix), after);
  for (const auto& [k, r] : after) {
    ASSERT_EQ(Find(ix, k, &record), KARVO_OK) << k;
    if (c.unique) {
      EXPECT_EQ(record, r) << k;
    }
  }
  EXPECT_EQ(Find(ix, keyOf(0), &record), c.unique ? KARVO_NOT_FOUND : KARVO_OK);
  EXPECT_EQ(ReadBytes(path), closedBefore) << "the file changed before the commit";

  switch (c.end) {
    case End::kCommit:
      ASSERT_EQ(karvo_commit(ix), KARVO_OK);
      EXPECT_EQ(Walk(ix), after);
      break;
    case End::kRollback:
      ASSERT_EQ(karvo_rollback(ix), KARVO_OK);
      EXPECT_EQ(Walk(ix), before);
      // The handle goes on: a change of its own after the rollback.
      ASSERT_EQ(Add(ix, keyOf(kBase + c.changes), 7), KARVO_OK);
      ASSERT_EQ(Delete(ix, keyOf(kBase + c.changes), 7), KARVO_OK);
      break;
    case End::kClose:
      EXPECT_EQ(karvo_close(ix), KARVO_ERR_ROLLED_BACK);
      EXPECT_EQ(karvo_begin(ix), KARVO_ERR_BAD_HANDLE) << "the handle is closed all the same";
      ix = nullptr;
      break;
  }
  if (ix != nullptr) {
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
  }
  if (c.end == End::kCommit) {
    EXPECT_EQ(InFile(path), after);
  } else if (c.end == End::kClose) {
    EXPECT_EQ(ReadBytes(path), closedBefore);
    EXPECT_EQ(InFile(path), before);
  } else {
    EXPECT_EQ(InFile(path), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionEnds,
    ::testing::Values(EndCase{"commit_unique_8", 8, true, 500, End::kCommit},
                      EndCase{"commit_duplicates_200", 200, false, 120, End::kCommit},
                      EndCase{"commit_duplicates_0", 0, false, 300, End::kCommit},
                      EndCase{"rollback_unique_8", 8, true, 500, End::kRollback},
                      EndCase{"rollback_duplicates_200", 200, false, 120, End::kRollback},
                      EndCase{"close_unique_501", 501, true, 60, End::kClose},
                      EndCase{"close_duplicates_8", 8, false, 300, End::kClose}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Each call that misuses a transaction, or is refused for what it asks,
// gives its status and leaves the transaction as it was: the steps run in
// order on one handle, and the file ends with exactly what the commits took.
TEST_F(TransactionTest, EachMisuseGivesItsStatusAndLeavesTheTransaction) {
  const std::string path = Created("m.idx", 4, true);
  KarvoIndex* ix = Opened(path);
  KarvoIndex* closed = Opened(Created("closed.idx", 4, true));
  ASSERT_EQ(karvo_close(closed), KARVO_OK);
  int32_t record = 0;
  struct Step {
    const char* name;
    std::function<KarvoStatus()> call;
    KarvoStatus expected;
  };
  const Step steps[] = {
      {"commit with none open", [&] { return karvo_commit(ix); }, KARVO_ERR_NO_TRANSACTION},
      {"rollback with none open", [&] { return karvo_rollback(ix); }, KARVO_ERR_NO_TRANSACTION},
      {"begin", [&] { return karvo_begin(ix); }, KARVO_OK},
      {"begin inside one", [&] { return karvo_begin(ix); }, KARVO_ERR_IN_TRANSACTION},
      {"add", [&] { return Add(ix, "aaaa", 1); }, KARVO_OK},
      {"add of a present key", [&] { return Add(ix, "aaaa", 2); }, KARVO_KEY_PRESENT},
      {"delete of an absent entry", [&] { return Delete(ix, "aaaa", 2); }, KARVO_NOT_FOUND},
      {"add of a key too long", [&] { return Add(ix, "bbbbb", 3); }, KARVO_ERR_KEY_TOO_LONG},
      {"add with a null key", [&] { return karvo_add(ix, nullptr, 1, 3); }, KARVO_ERR_BAD_ARGUMENT},
      {"budget", [&] { return karvo_set_transaction_budget(ix, 4096); }, KARVO_OK},
      {"add after the refusals", [&] { return Add(ix, "cccc", 4); }, KARVO_OK},
      {"find inside", [&] { return Find(ix, "cccc", &record); }, KARVO_OK},
      {"begin on a null handle", [] { return karvo_begin(nullptr); }, KARVO_ERR_BAD_HANDLE},
      {"commit on a null handle", [] { return karvo_commit(nullptr); }, KARVO_ERR_BAD_HANDLE},
      {"rollback on a null handle", [] { return karvo_rollback(nullptr); }, KARVO_ERR_BAD_HANDLE},
      {"budget on a null handle", [] { return karvo_set_transaction_budget(nullptr, 1); },
       KARVO_ERR_BAD_HANDLE},
      {"begin on a closed handle", [&] { return karvo_begin(closed); }, KARVO_ERR_BAD_HANDLE},
      {"commit on a closed handle", [&] { return karvo_commit(closed); }, KARVO_ERR_BAD_HANDLE},
      {"rollback on a closed handle", [&] { return karvo_rollback(closed); }, KARVO_ERR_BAD_HANDLE},
      {"budget on a closed handle", [&] { return karvo_set_transaction_budget(closed, 1); },
       KARVO_ERR_BAD_HANDLE},
      {"commit", [&] { return karvo_commit(ix); }, KARVO_OK},
      {"commit again", [&] { return karvo_commit(ix); }, KARVO_ERR_NO_TRANSACTION},
      {"begin again", [&] { return karvo_begin(ix); }, KARVO_OK},
      {"delete inside the second", [&] { return Delete(ix, "aaaa", 1); }, KARVO_OK},
      {"rollback", [&] { return karvo_rollback(ix); }, KARVO_OK},
      {"rollback again", [&] { return karvo_rollback(ix); }, KARVO_ERR_NO_TRANSACTION},
      {"an empty transaction", [&] { return karvo_begin(ix); }, KARVO_OK},
      {"commits nothing", [&] { return karvo_commit(ix); }, KARVO_OK},
      {"the default budget again", [&] { return karvo_set_transaction_budget(ix, 0); }, KARVO_OK},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.expected) << s.name;
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(InFile(path), (Entries{{"aaaa", 1}, {"cccc", 4}}));
}

// A read-only handle begins and ends a transaction, and refuses its changes
// as outside one. KARVO_OPEN_DURABLE beside KARVO_OPEN_READ_ONLY is taken
// and changes nothing (a reader writes nothing to flush); any other flag is
// refused.
TEST_F(TransactionTest, AReadOnlyHandleRefusesChangesInsideOne) {
  const std::string path = Created("r.idx", 5, false);
  const Entries filled = Filled(path, 12);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  for (const unsigned flags : {KARVO_OPEN_READ_ONLY, KARVO_OPEN_READ_ONLY | KARVO_OPEN_DURABLE}) {
    SCOPED_TRACE(flags);
    KarvoIndex* ix = Opened(path, flags);
    KarvoCursor* c = nullptr;
    ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    EXPECT_EQ(Add(ix, "new", 1), KARVO_ERR_READ_ONLY);
    EXPECT_EQ(Delete(ix, KeyText(3), 3), KARVO_ERR_READ_ONLY);
    ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_OK);
    EXPECT_EQ(karvo_cursor_delete(c), KARVO_ERR_READ_ONLY);
    EXPECT_EQ(karvo_commit(ix), KARVO_OK);
    EXPECT_EQ(karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK) << "kept its place";
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    EXPECT_EQ(karvo_rollback(ix), KARVO_OK);
    EXPECT_EQ(Walk(ix), filled);
    ASSERT_EQ(karvo_cursor_close(c), KARVO_OK);
    EXPECT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(ReadBytes(path), bytes);
  }
  KarvoIndex* other = nullptr;
  ASSERT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &other), KARVO_OK);
  for (const unsigned flags : {8u, 16u, 1u << 31, ~0u, KARVO_OPEN_DURABLE | 8u}) {
    KarvoIndex* ix = other;
    EXPECT_EQ(karvo_open(path.c_str(), flags, 0, &ix), KARVO_ERR_BAD_ARGUMENT) << flags;
    EXPECT_EQ(ix, nullptr);
  }
  EXPECT_EQ(karvo_close(other), KARVO_OK);
}

// When a transaction's changes are gone, every cursor that was on the index
// has lost its place: the moves from it say why, until a move that needs no
// place lands it again. A cursor off the index keeps its meaning (NEXT is the
// first entry). Across a commit every cursor keeps its place.
TEST_F(TransactionTest, CursorsLoseTheirPlacesWithTheChangesAndKeepThemAcrossACommit) {
  struct Case {
    const char* name;
    End end;
  };
  for (const Case& c : {Case{"commit", End::kCommit}, Case{"rollback", End::kRollback}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Created(std::string(c.name) + ".idx", 200, false);
    const Entries before = Filled(path, 30);
    KarvoIndex* ix = Opened(path);
    KarvoCursor* old = nullptr;     // on k0010, opened before begin
    KarvoCursor* inside = nullptr;  // on an entry added inside
    KarvoCursor* gap = nullptr;     // in the gap of an entry deleted inside
    KarvoCursor* off = nullptr;     // never placed
    for (KarvoCursor** cursor : {&old, &inside, &gap, &off})
      ASSERT_EQ(karvo_cursor_open(ix, cursor), KARVO_OK);
    const std::string k10 = KeyText(10);
    ASSERT_EQ(karvo_cursor_move(old, KARVO_MOVE_SEEK_GE, k10.data(), k10.size()), KARVO_OK);
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    for (int k = 100; k < 160; ++k) ASSERT_EQ(Add(ix, KeyText(k), k), KARVO_OK);
    const std::string k150 = KeyText(150);
    ASSERT_EQ(karvo_cursor_move(inside, KARVO_MOVE_SEEK_GE, k150.data(), k150.size()), KARVO_OK);
    const std::string k20 = KeyText(20);
    ASSERT_EQ(karvo_cursor_move(gap, KARVO_MOVE_SEEK_GE, k20.data(), k20.size()), KARVO_OK);
    ASSERT_EQ(karvo_cursor_delete(gap), KARVO_OK);
    ASSERT_EQ(c.end == End::kCommit ? karvo_commit(ix) : karvo_rollback(ix), KARVO_OK);

    int32_t record = 0;
    if (c.end == End::kCommit) {
      const std::pair<KarvoCursor*, int32_t> nexts[] = {{old, 11}, {inside, 151}, {gap, 21}};
      for (const auto& [cursor, next] : nexts) {
        ASSERT_EQ(karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK);
        ASSERT_EQ(karvo_cursor_entry(cursor, nullptr, 0, &record), KARVO_OK);
        EXPECT_EQ(record, next);
      }
    } else {
      for (KarvoCursor* cursor : {old, inside, gap}) {
        EXPECT_EQ(karvo_cursor_entry(cursor, nullptr, 0, &record), KARVO_NOT_FOUND);
        for (const KarvoMove move :
             {KARVO_MOVE_NEXT, KARVO_MOVE_PREVIOUS, KARVO_MOVE_NEXT_KEY, KARVO_MOVE_PREVIOUS_KEY})
          EXPECT_EQ(karvo_cursor_move(cursor, move, nullptr, 0), KARVO_ERR_ROLLED_BACK) << move;
        size_t got = 9;
        EXPECT_EQ(karvo_cursor_read(cursor, KARVO_MOVE_NEXT, nullptr, nullptr, 4, &got),
                  KARVO_ERR_ROLLED_BACK);
        EXPECT_EQ(got, 0u);
        ASSERT_EQ(karvo_cursor_move(cursor, KARVO_MOVE_LAST, nullptr, 0), KARVO_OK);
        ASSERT_EQ(karvo_cursor_entry(cursor, nullptr, 0, &record), KARVO_OK);
        EXPECT_EQ(record, 29) << "placed again, on the index as it was at begin";
      }
    }
    ASSERT_EQ(karvo_cursor_move(off, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK);
    ASSERT_EQ(karvo_cursor_entry(off, nullptr, 0, &record), KARVO_OK);
    EXPECT_EQ(record, 0);
    for (KarvoCursor* cursor : {old, inside, gap, off})
      ASSERT_EQ(karvo_cursor_close(cursor), KARVO_OK);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(InFile(path).size(), c.end == End::kCommit ? before.size() + 59 : before.size());
  }
}

// A change that finds the index full inside a transaction takes the whole
// transaction with it: the later changes and the commit say so, finds see
// the index as it was at begin, and the file never saw any of it. The handle
// goes on with a transaction of its own.
TEST_F(TransactionTest, AFullIndexInsideOneRollsItBackWhole) {
  // Key length 200, order 2: the empty root two blocks below the last one a
  // file can have, so that the first split takes both and the next finds none.
  const std::string path = Created("full.idx", 200, false);
  const int32_t root = karvo::storage::kMaxBlockNumber - 2;
  if (const std::string why = karvo::testing::PlaceRootAtBlock(path, root); !why.empty())
    GTEST_SKIP() << why;
  KarvoIndex* ix = Opened(path);
  ASSERT_EQ(Add(ix, KeyText(0), 0), KARVO_OK);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  const std::vector<uint8_t> header = BlockAt(path, 1);
  const std::vector<uint8_t> rootBlock = BlockAt(path, root);

  ix = Opened(path);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_OK);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  for (int k = 1; k <= 6; ++k) ASSERT_EQ(Add(ix, KeyText(k), k), KARVO_OK) << k;
  KarvoCursor* inside = nullptr;  // on an entry the transaction added
  ASSERT_EQ(karvo_cursor_open(ix, &inside), KARVO_OK);
  ASSERT_EQ(karvo_cursor_move(inside, KARVO_MOVE_LAST, nullptr, 0), KARVO_OK);
  EXPECT_EQ(Add(ix, KeyText(7), 7), KARVO_ERR_FULL);
  EXPECT_EQ(Add(ix, KeyText(8), 8), KARVO_ERR_ROLLED_BACK);
  EXPECT_EQ(Delete(ix, KeyText(0), 0), KARVO_ERR_ROLLED_BACK);
  EXPECT_EQ(karvo_cursor_delete(c), KARVO_NOT_FOUND) << "the cursor lost its place";
  for (KarvoCursor* lost : {c, inside})
    EXPECT_EQ(karvo_cursor_move(lost, KARVO_MOVE_NEXT, nullptr, 0), KARVO_ERR_ROLLED_BACK);
  ASSERT_EQ(karvo_cursor_close(inside), KARVO_OK);
  EXPECT_EQ(karvo_begin(ix), KARVO_ERR_IN_TRANSACTION) << "ended by its commit or rollback";
  EXPECT_EQ(Walk(ix), (Entries{{Fit(KeyText(0), 200), 0}}));
  EXPECT_EQ(karvo_commit(ix), KARVO_ERR_ROLLED_BACK);
  EXPECT_EQ(karvo_commit(ix), KARVO_ERR_NO_TRANSACTION);
  EXPECT_EQ(BlockAt(path, 1), header);
  EXPECT_EQ(BlockAt(path, root), rootBlock);

  // A failed transaction ended by a rollback instead, then one that fits.
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  for (int k = 1; k <= 6; ++k) ASSERT_EQ(Add(ix, KeyText(k), k), KARVO_OK) << k;
  EXPECT_EQ(Add(ix, KeyText(7), 7), KARVO_ERR_FULL);
  EXPECT_EQ(karvo_rollback(ix), KARVO_OK);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  for (int k = 1; k <= 6; ++k) ASSERT_EQ(Add(ix, KeyText(k), k), KARVO_OK) << k;
  EXPECT_EQ(karvo_commit(ix), KARVO_OK);
  ASSERT_EQ(karvo_cursor_close(c), KARVO_OK);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  ix = Opened(path, KARVO_OPEN_READ_ONLY);
  EXPECT_EQ(Walk(ix).size(), 7u);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
}

// A child forked with a transaction open holds a copy of the handle that
// refuses every call; its close lets go of the copy only. The parent's
// transaction goes on and commits. The child's next handle, which may reuse
// the copy's memory, starts with no transaction of its own.
TEST_F(TransactionTest, AForkedChildsCopyRefusesAndTheParentsTransactionGoesOn) {
  const std::string path = Created("f.idx", 6, true);
  const std::string own = Created("child.idx", 6, true);
  KarvoIndex* ix = Opened(path);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  ASSERT_EQ(Add(ix, "before", 1), KARVO_OK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    int32_t record = 0;
    const KarvoStatus refused[] = {Add(ix, "kid", 2),  Find(ix, "before", &record),
                                   karvo_begin(ix),    karvo_commit(ix),
                                   karvo_rollback(ix), karvo_set_transaction_budget(ix, 1)};
    for (const KarvoStatus s : refused)
      if (s != KARVO_ERR_BAD_HANDLE) code |= 1;
    if (karvo_close(ix) != KARVO_OK) code |= 2;
    KarvoIndex* mine = nullptr;
    if (karvo_open(own.c_str(), 0, 0, &mine) != KARVO_OK) ::_exit(code | 4);
    if (karvo_commit(mine) != KARVO_ERR_NO_TRANSACTION) code |= 8;
    if (karvo_begin(mine) != KARVO_OK || Add(mine, "mine", 3) != KARVO_OK ||
        karvo_rollback(mine) != KARVO_OK)
      code |= 16;
    if (Find(mine, "mine", &record) != KARVO_NOT_FOUND) code |= 32;
    if (karvo_close(mine) != KARVO_OK) code |= 64;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(Add(ix, "after", 4), KARVO_OK);
  ASSERT_EQ(karvo_commit(ix), KARVO_OK);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(InFile(path), (Entries{{"after ", 4}, {"before", 1}}));
  EXPECT_EQ(InFile(own), Entries{});
}

// The transaction belongs to the handle, not to the thread that began it:
// another thread's changes through the handle join it, and go with its
// rollback.
TEST_F(TransactionTest, AnotherThreadsChangesThroughTheHandleJoinItsTransaction) {
  const std::string path = Created("th.idx", 4, true);
  KarvoIndex* ix = Opened(path);
  const auto onThread = [](const std::function<void()>& work) { std::thread(work).join(); };
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  onThread([&] { EXPECT_EQ(Add(ix, "them", 1), KARVO_OK); });
  onThread([&] { EXPECT_EQ(karvo_begin(ix), KARVO_ERR_IN_TRANSACTION); });
  ASSERT_EQ(Add(ix, "mine", 2), KARVO_OK);
  ASSERT_EQ(karvo_rollback(ix), KARVO_OK);
  EXPECT_EQ(Walk(ix), Entries{});
  onThread([&] { EXPECT_EQ(karvo_begin(ix), KARVO_OK); });
  ASSERT_EQ(Add(ix, "mine", 2), KARVO_OK);
  onThread([&] { EXPECT_EQ(karvo_commit(ix), KARVO_OK); });
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(InFile(path), (Entries{{"mine", 2}}));
}

// Once a commit is in the file its journal holds no old image: a large
// transaction's journal (the old images of every block its deletions
// touched) is cut to nothing, a small change's is zeroed where it stands;
// the changes after each go through and the file holds all of them.
TEST_F(TransactionTest, NoJournalKeepsTheOldImagesOfACommittedChange) {
  const std::string path = Created("j.idx", 5, true);
  const std::string journal = path + "-journal";
  KarvoIndex* ix = Opened(path);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  for (int k = 0; k < 9000; ++k) ASSERT_EQ(Add(ix, KeyText(k), k), KARVO_OK);
  ASSERT_EQ(karvo_commit(ix), KARVO_OK);

  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  for (int k = 0; k < 9000; k += 3) ASSERT_EQ(Delete(ix, KeyText(k), k), KARVO_OK);
  ASSERT_EQ(karvo_commit(ix), KARVO_OK);
  EXPECT_TRUE(ReadBytes(journal).empty()) << "the large transaction's journal kept its bytes";

  // Two leaves far apart: a change that is journaled.
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  ASSERT_EQ(Delete(ix, KeyText(1), 1), KARVO_OK);
  ASSERT_EQ(Delete(ix, KeyText(8000), 8000), KARVO_OK);
  ASSERT_EQ(karvo_commit(ix), KARVO_OK);
  const std::vector<uint8_t> small = ReadBytes(journal);
  EXPECT_FALSE(small.empty());
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0; }))
      << "a small change's journal was not zeroed";
  ASSERT_EQ(karvo_close(ix), KARVO_OK);

  Entries expected;
  for (int k = 0; k < 9000; ++k)
    if (k % 3 != 0 && k != 1 && k != 8000) expected.emplace_back(KeyText(k), k);
  EXPECT_EQ(InFile(path), expected);
}

// The thirteen exports never see a transaction: a file a handle holds in one
// is refused to them as any held file is; their own index takes each change
// at once, as ever; and once the transaction is rolled back they open the
// file as it was at begin.
TEST_F(TransactionTest, TheThirteenExportsNeverSeeATransaction) {
  const std::string held = Created("held.idx", 4, true);
  const std::string theirs = Created("theirs.idx", 4, true);
  KarvoIndex* ix = Opened(held);
  ASSERT_EQ(Add(ix, "kept", 1), KARVO_OK);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  ASSERT_EQ(Add(ix, "gone", 2), KARVO_OK);
  EXPECT_EQ(BTOPENINDEX(held.c_str()), KARVO_FALSE);
  EXPECT_EQ(karvo_last_error(), KARVO_ERR_LOCKED);
  EXPECT_EQ(BTCREATE(held.c_str(), 4, 1), KARVO_FALSE);
  EXPECT_EQ(karvo_last_error(), KARVO_ERR_LOCKED);

  ASSERT_EQ(BTOPENINDEX(theirs.c_str()), KARVO_TRUE);
  const std::vector<uint8_t> empty = ReadBytes(theirs);
  ASSERT_EQ(BTADDKEY("add1", 5), KARVO_TRUE);
  EXPECT_NE(ReadBytes(theirs), empty) << "an export's change waits for nothing";
  ASSERT_EQ(karvo_rollback(ix), KARVO_OK);
  EXPECT_EQ(BTFINDKEY("add1"), 5);
  BTCLOSEINDEX();
  ASSERT_EQ(karvo_close(ix), KARVO_OK);

  ASSERT_EQ(BTOPENINDEX(held.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY("kept"), 1);
  EXPECT_EQ(BTFINDKEY("gone"), -1);
  BTCLOSEINDEX();
}

}  // namespace
