// karvo::Transaction, built as C++17: a commit makes the changes reach the
// file, the destructor rolls back one left uncommitted (an exception
// unwinding through it included), moves hand it on, and misuses and
// failures throw their statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "karvo.hpp"
#include "support/test_support.h"
#include "support/verify_file.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

// Every scenario works on fresh index files in its own temporary directory. Outcomes is a table:
// each row starts from one stored entry, runs its steps through Thrown, and is judged by the
// status thrown, the entries the open Index then sees and those a reopened file holds.
// Transactions local to a row's steps are destroyed before these comparisons, so a rollback by
// destructor has already happened when entries are read. The later tests stand apart because they
// need two indexes, iterators kept across an outcome, a damaged file, a file size limit or
// particular open options.
static_assert(__cplusplus == 201703L, "this test keeps the wrapper usable from C++17");
static_assert(!std::is_copy_constructible_v<karvo::Transaction> &&
              !std::is_copy_assignable_v<karvo::Transaction>);
// Move assignment has to roll back what the target held, so a failure there cannot reach the
// caller as an exception.
static_assert(std::is_nothrow_move_constructible_v<karvo::Transaction> &&
              std::is_nothrow_move_assignable_v<karvo::Transaction>);
static_assert(!std::is_default_constructible_v<karvo::Transaction>);

using karvo::Entry;
using karvo::Index;
using karvo::Transaction;
using karvo::testing::TempDir;

// Entries come in iteration order with their padded keys, so comparing the result also checks
// order and duplicates.
std::vector<Entry> Everything(const Index& ix) { return std::vector<Entry>(ix.begin(), ix.end()); }

void ExpectSound(const std::string& file) {
  for (const std::string& finding : karvo::testing::VerifierFindings(file))
    ADD_FAILURE() << file << ": " << finding;
}

// The status a call throws as karvo::Error, or nothing.
std::optional<KarvoStatus> Thrown(const std::function<void()>& call) {
  // Only karvo::Error is turned into a status; any other exception escapes and fails the test.
  try {
    call();
  } catch (const karvo::Error& e) {
    return e.status();
  }
  return std::nullopt;
}

// Keys come back padded with spaces to the index's key length, here 3, so "a" reads as "a  ".
const std::vector<Entry> kBefore = {{"a  ", 1}};
const std::vector<Entry> kWithB = {{"a  ", 1}, {"b  ", 2}};

struct Case {
  const char* name;
  std::function<void(Index&)> steps;
  std::optional<KarvoStatus> throws;  // what the steps throw
  // Not compared when the steps leave the Index closed.
  std::vector<Entry> seen;            // what the Index sees after them
  std::vector<Entry> stored;          // what the file holds once it is closed
};

TEST(WrapperTransaction, Outcomes) {
  const std::vector<Case> cases = {
      {"commit",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         EXPECT_EQ(Everything(ix), kWithB);  // seen before the commit
         t.commit();
         EXPECT_FALSE(t.active());
       },
       std::nullopt, kWithB, kWithB},
      {"the destructor rolls back",
       [](Index& ix) {
         Transaction t(ix);
         ix.add("b", 2);
         // Removing the seeded entry as well makes the row prove that a rollback restores
         // deletions, not only that it drops additions.
         ix.remove("a", 1);
       },
       std::nullopt, kBefore, kBefore},
      {"rollback",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         t.rollback();
         EXPECT_FALSE(t.active());
       },
       std::nullopt, kBefore, kBefore},
      {"an exception unwinds through it",
       [](Index& ix) {
         try {
           Transaction t = ix.transaction();
           ix.add("b", 2);
           // Unwinding destroys t before the handler is entered. The row catches this exception
           // itself because Thrown would let it through.
           throw std::runtime_error("the host gives up");
         } catch (const std::runtime_error&) {
         }
       },
       std::nullopt, kBefore, kBefore},
      {"a second one on the Index",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         // This throws, so the commit below is not reached, and unwinding destroys t, which takes
         // "b" out again.
         Transaction inner = ix.transaction();
         inner.commit();
       },
       KARVO_ERR_IN_TRANSACTION, kBefore, kBefore},
      {"commit twice",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         t.commit();
         t.commit();
       },
       KARVO_ERR_NO_TRANSACTION, kWithB, kWithB},
      {"rollback after commit",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         t.commit();
         t.rollback();
       },
       KARVO_ERR_NO_TRANSACTION, kWithB, kWithB},
      {"moved: the new owner commits, the old holds nothing",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         Transaction owner = std::move(t);
         EXPECT_FALSE(t.active());  // NOLINT(bugprone-use-after-move): what a move leaves
         owner.commit();
         // The moved-from object has nothing to commit and throws, while what owner committed
         // stands.
         t.commit();
       },
       KARVO_ERR_NO_TRANSACTION, kWithB, kWithB},
      {"moved out of the scope that began it",
       [](Index& ix) {
         // The local t ends with the lambda without rolling back, because its transaction now
         // belongs to kept. "c" is therefore added to the same transaction, and the rollback
         // removes both "b" and "c".
         Transaction kept = [&] {
           Transaction t = ix.transaction();
           ix.add("b", 2);
           return t;
         }();
         ix.add("c", 3);
         kept.rollback();
       },
       std::nullopt, kBefore, kBefore},
      {"a refused change keeps it",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         // Four characters do not fit a key length of 3. Only this add is refused: the transaction
         // stays open and "b" is still committed.
         EXPECT_EQ(Thrown([&] { ix.add("long", 3); }), KARVO_ERR_KEY_TOO_LONG);
         t.commit();
       },
       std::nullopt, kWithB, kWithB},
      {"the Index closed with it open",
       [](Index& ix) {
         Transaction t = ix.transaction();
         ix.add("b", 2);
         // Closing drops the uncommitted "b", so the file keeps only the seeded entry, and the
         // later commit finds no open index behind it.
         ix.close();
         EXPECT_FALSE(ix.is_open());
         t.commit();
       },
       KARVO_ERR_BAD_HANDLE,
       {},
       kBefore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("t.idx");
    Index::create(file, 3);
    Index ix = Index::open(file);
    ix.add("a", 1);
    EXPECT_EQ(Thrown([&] { c.steps(ix); }), c.throws);
    if (ix.is_open()) {
      EXPECT_EQ(Everything(ix), c.seen);
      ix.close();
    }
    // The temporary Index lives only for this statement, so it is gone before ExpectSound reads
    // the file.
    EXPECT_EQ(Everything(Index::open(file)), c.stored);
    ExpectSound(file);
  }
}

TEST(WrapperTransaction, MoveAssignmentRollsBackWhatItHeld) {
  TempDir dir;
  Index::create(dir.File("a.idx"), 3);
  Index::create(dir.File("b.idx"), 3);
  Index a = Index::open(dir.File("a.idx"));
  Index b = Index::open(dir.File("b.idx"));
  Transaction t = a.transaction();
  a.add("a", 1);
  Transaction other = b.transaction();
  b.add("b", 2);
  t = std::move(other);  // a's transaction is rolled back
  EXPECT_TRUE(a.empty());
  // Beginning one here would throw KARVO_ERR_IN_TRANSACTION if the assignment had left a's first
  // transaction open.
  Transaction again = a.transaction();  // a has none open
  again.commit();
  t.commit();
  EXPECT_EQ(Everything(b), (std::vector<Entry>{{"b  ", 2}}));
}

TEST(WrapperTransaction, IteratorsThroughCommitAndRollback) {
  TempDir dir;
  const std::string file = dir.File("w.idx");
  Index::create(file, 3);
  Index ix = Index::open(file);
  for (const char* key : {"a", "c", "e"}) ix.add(key, 0);
  {
    Transaction t = ix.transaction();
    ix.add("b", 1);
    // The walk is a, b, c, e: the iterator reaches the uncommitted "b", and the step after the
    // commit must go on to "c" rather than fail.
    auto it = ix.begin();
    ++it;
    EXPECT_EQ(it->key, "b  ");
    t.commit();
    ++it;
    EXPECT_EQ(it->key, "c  ");
  }
  Transaction t = ix.transaction();
  ix.add("d", 1);
  // Lands on an entry that exists only inside the transaction, so the rollback takes away the very
  // position the iterator holds.
  auto it = ix.lower_bound("d");
  t.rollback();
  EXPECT_EQ(Thrown([&] { ++it; }), KARVO_ERR_ROLLED_BACK);
  EXPECT_EQ(ix.count("d"), 0u);  // a new walk sees the index as it was
}

// A change that fails inside a transaction (a damaged leaf) rolls all of it
// back: the changes after it and the commit say so, and the file keeps what
// it held at the start.
TEST(WrapperTransaction, ChangeInsideAFailedTransaction) {
  TempDir dir;
  const std::string file = dir.File("d.idx");
  Index::create(file, 8);
  {
    Index ix = Index::open(file);
    Transaction t = ix.transaction();
    // Starting at 10000 gives every number five digits, so the keys k10000 to k10299 sort in
    // numeric order.
    for (int i = 0; i < 300; ++i) ix.add("k" + std::to_string(10000 + i), i);
    t.commit();
  }
  {
    // The last block of the file, a leaf, made unreadable.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1024, std::ios::end);
    f.write(std::string(1024, '\xff').data(), 1024);
  }
  Index ix = Index::open(file);
  Transaction t = ix.transaction();
  // A duplicate of an existing key that goes in without error, so the transaction holds a good
  // change before the failure.
  ix.add("k10000", -1);
  EXPECT_EQ(Thrown([&] {
              for (int i = 0; i < 300; ++i) ix.add("k" + std::to_string(10000 + i), -1);
            }),
            KARVO_ERR_DAMAGED);
  // One entry is left: the duplicate added before the loop and the one the loop added are both
  // gone.
  EXPECT_EQ(ix.count("k10000"), 1u);
  // Until t is ended, further changes are refused rather than applied outside any transaction.
  EXPECT_EQ(Thrown([&] { ix.add("k10001", -2); }), KARVO_ERR_ROLLED_BACK);
  EXPECT_EQ(Thrown([&] { t.commit(); }), KARVO_ERR_ROLLED_BACK);
  EXPECT_FALSE(t.active());
  Transaction next = ix.transaction();  // the Index goes on
  // "a" sorts before every k key, which keeps this change at the readable start of the index.
  ix.add("a", 1);
  next.commit();
  ix.close();
  Index reopened = Index::open(file);
  EXPECT_EQ(reopened.count("k10000"), 1u);
  EXPECT_EQ(reopened.find("a"), 1);
}

#if !defined(_WIN32)
// A commit that cannot be written throws the reason and writes none of it.
TEST(WrapperTransaction, FailedCommitThrowsTheReason) {
  TempDir dir;
  const std::string file = dir.File("f.idx");
  Index::create(file, 10);
  Index ix = Index::open(file);
  ix.add("kept", 1);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Growing a file past the limit raises SIGXFSZ, which by default ends the process; once ignored,
  // the write fails with an error instead.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. A thousand
  // entries with 10-byte keys need at least 10000 bytes for the keys alone, well over 4096.
  limit.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  // The status is kept and checked later, because the limit applies to every file the process
  // writes and should be lifted before anything else runs.
  const std::optional<KarvoStatus> thrown = Thrown([&] {
    Transaction t = ix.transaction();
    for (int i = 0; i < 1000; ++i) ix.add("k" + std::to_string(i), i);
    t.commit();
  });
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(thrown, KARVO_ERR_IO);
  EXPECT_EQ(Everything(ix), (std::vector<Entry>{{"kept      ", 1}}));
  ix.close();
  EXPECT_EQ(Everything(Index::open(file)), (std::vector<Entry>{{"kept      ", 1}}));
  ExpectSound(file);
}
#endif

TEST(WrapperTransaction, DurableAndReadOnly) {
  TempDir dir;
  const std::string file = dir.File("r.idx");
  Index::create(file, 3);
  {
    karvo::OpenOptions durable;
    durable.durable = true;
    Index ix = Index::open(file, durable);
    ix.set_transaction_budget(1024);  // far less than the transaction: it goes on
    Transaction t = ix.transaction();
    // The keys "0" to "499" have at most three characters and so fit the key length.
    for (int i = 0; i < 500; ++i) ix.add(std::to_string(i), i);
    t.commit();
    ix.add("x", 1);  // a durable change of its own
  }
  Index reader = Index::open(file, {true, 0});
  Transaction t = reader.transaction();
  // The 500 entries of the transaction plus "x".
  EXPECT_EQ(reader.size(), 501);
  EXPECT_EQ(Thrown([&] { reader.add("y", 2); }), KARVO_ERR_READ_ONLY);
  // A transaction may begin and commit on a read-only Index; only the change inside it is refused.
  t.commit();
}

}  // namespace
