// Failed reads and writes in and around a transaction on a handle: the n-th
// read or write fails, for every n a transaction of adds and deletes and its
// commit reach. The first change that fails gives its error and takes the
// whole transaction with it: every later change and the commit give
// KARVO_ERR_ROLLED_BACK, and the handle sees the index as it was at begin. A
// commit that fails gives its error with none of the changes kept. Either
// way the handle goes on once the cause is gone, and the file, reopened,
// holds exactly the state before begin, or after it only when the commit
// said KARVO_OK. A write that failed before begin is put back by the begin.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/failing_file.h"
#include "reliability/workload.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::btree::VerifyIndexFile;
using karvo::testing::TempDir;

constexpr int kKeyLength = 200;  // order 2: the workload splits and merges up the tree
constexpr size_t kBefore = 12;   // calls of the workload made before begin

KarvoStatus RunOn(KarvoIndex* ix, const rel::Call& c) {
  const std::string key = c.Text();
  return c.add ? karvo_add(ix, key.data(), key.size(), c.Record())
               : karvo_delete(ix, key.data(), key.size(), c.Record());
}

// The status a sound index gives for c, whose result the exports would give
// as TRUE or FALSE.
KarvoStatus ExpectedStatus(const rel::Call& c, const rel::Entries& entries) {
  if (rel::Expected(c, entries) == KARVO_TRUE) return KARVO_OK;
  return c.add ? KARVO_KEY_PRESENT : KARVO_NOT_FOUND;
}

// A new index at path, open, holding the first kBefore calls' changes,
// which go into `before`.
KarvoIndex* Prepared(const std::string& path, const std::vector<rel::Call>& calls,
                     rel::Entries& before) {
  EXPECT_EQ(karvo_create(path.c_str(), kKeyLength, 1), KARVO_OK);
  KarvoIndex* ix = nullptr;
  EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
  for (size_t i = 0; i < kBefore; ++i) {
    EXPECT_EQ(RunOn(ix, calls[i]), KARVO_OK);
    rel::ApplyCall(calls[i], before);
  }
  return ix;
}

// The entries the handle finds, by one cursor walk.
rel::Entries Seen(KarvoIndex* ix) {
  rel::Entries out;
  KarvoCursor* c = nullptr;
  EXPECT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  std::string key(kKeyLength, '\0');
  int32_t record = 0;
  while (karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0) == KARVO_OK && out.size() < 1000) {
    EXPECT_EQ(karvo_cursor_entry(c, key.data(), key.size(), &record), KARVO_OK);
    out[key.substr(0, key.find_last_not_of(' ') + 1)] = record;
  }
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
  return out;
}

// The closed file: sound, and its entries.
rel::Entries InFile(const std::string& path) {
  const karvo::btree::VerifyReport report = VerifyIndexFile(path);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  KarvoIndex* ix = nullptr;
  EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
  rel::Entries out = Seen(ix);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  return out;
}

struct Plan {
  rel::Transfer transfer;
  rel::Failure failure;
  bool forGood;
  bool durable;
};

void PrintTo(const Plan& p, std::ostream* out) {
  *out << rel::Describe(p.transfer) << " " << rel::Describe(p.failure)
       << (p.forGood ? " for good" : " once") << (p.durable ? ", durable" : "");
}

class TransactionIo : public ::testing::TestWithParam<Plan> {
 protected:
  const rel::FailingFilesInUse failing_;
  TempDir dir_;
  const std::string path_ = dir_.File("index.idx");
};

TEST_P(TransactionIo, AFailureRollsTheWholeTransactionBackAndTheHandleGoesOn) {
  const Plan p = GetParam();
  const std::vector<rel::Call> calls = rel::Workload();
  int runs = 0, failedInside = 0, failedCommits = 0;
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE("n = " + std::to_string(n));
    rel::Entries before;
    KarvoIndex* ix = Prepared(path_, calls, before);
    // Reopened, so that the transaction reads its blocks from the file.
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    ASSERT_EQ(karvo_open(path_.c_str(), p.durable ? KARVO_OPEN_DURABLE : 0, 0, &ix), KARVO_OK);

    rel::Arm({p.transfer, n, p.failure, p.forGood});
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    rel::Entries after = before;
    KarvoStatus failed = KARVO_OK;
    for (size_t i = kBefore; i < calls.size(); ++i) {
      const rel::Call& c = calls[i];
      const KarvoStatus got = RunOn(ix, c);
      if (failed != KARVO_OK) {
        ASSERT_EQ(got, KARVO_ERR_ROLLED_BACK) << c.Name() << " after " << failed;
      } else if (got == KARVO_ERR_IO || got == KARVO_ERR_DAMAGED) {
        failed = got;
        EXPECT_TRUE(rel::FaultHit()) << c.Name();
        rel::PauseFaults(true);
        EXPECT_EQ(Seen(ix), before) << "the handle sees the index as it was at begin";
        rel::PauseFaults(false);
      } else {
        ASSERT_EQ(got, ExpectedStatus(c, after)) << c.Name();
        rel::ApplyCall(c, after);
      }
    }
    const KarvoStatus committed = karvo_commit(ix);
    const bool hit = rel::FaultHit();
    if (committed != KARVO_OK) {
      // While the failure lasts, a find gives the index as it was at begin,
      // or an error; never an entry of the changes that are gone.
      for (const rel::Call& c : calls) {
        const std::string key = c.Text();
        int32_t record = -1;
        const KarvoStatus found = karvo_find(ix, key.data(), key.size(), &record);
        if (found == KARVO_OK || found == KARVO_NOT_FOUND) {
          EXPECT_EQ(found == KARVO_OK ? record : -1, before.count(key) ? before[key] : -1) << key;
        } else {
          EXPECT_TRUE(found == KARVO_ERR_IO || found == KARVO_ERR_DAMAGED) << found;
        }
      }
    }
    rel::Disarm();
    if (failed != KARVO_OK) {
      ++failedInside;
      EXPECT_EQ(committed, KARVO_ERR_ROLLED_BACK);
    } else if (committed != KARVO_OK) {
      ++failedCommits;
      EXPECT_TRUE(committed == KARVO_ERR_IO || committed == KARVO_ERR_DAMAGED) << committed;
      EXPECT_TRUE(hit);
    }
    const bool kept = committed == KARVO_OK;
    EXPECT_EQ(Seen(ix), kept ? after : before);

    // The cause gone, the handle goes on: a transaction of one add, and a
    // change of its own.
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    ASSERT_EQ(karvo_add(ix, "extra", 5, 1), KARVO_OK);
    ASSERT_EQ(karvo_commit(ix), KARVO_OK);
    ASSERT_EQ(karvo_delete(ix, "extra", 5, 1), KARVO_OK);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(InFile(path_), kept ? after : before);
    if (!hit || HasFailure()) break;
    ++runs;
  }
  EXPECT_GT(runs, 0);
  std::cout << ::testing::PrintToString(p) << ": n = 1 to " << runs << ": " << failedInside
            << " failed a change inside, " << failedCommits
            << " failed the commit; every one rolled back whole, the handle going on\n";
}

INSTANTIATE_TEST_SUITE_P(
    Plans, TransactionIo,
    ::testing::Values(Plan{rel::Transfer::kRead, rel::Failure::kIoError, false, false},
                      Plan{rel::Transfer::kRead, rel::Failure::kShortTransfer, true, false},
                      Plan{rel::Transfer::kWrite, rel::Failure::kIoError, false, false},
                      Plan{rel::Transfer::kWrite, rel::Failure::kIoError, true, true},
                      Plan{rel::Transfer::kWrite, rel::Failure::kDiskFull, true, false},
                      Plan{rel::Transfer::kWrite, rel::Failure::kShortTransfer, false, true}));

// A change outside a transaction whose write failed leaves the file to be
// put back before the next change. karvo_begin puts it back, so that the
// transaction's changes are taken; while the write still cannot be made it
// gives KARVO_ERR_IO and begins nothing.
TEST(TransactionIoBefore, BeginPutsBackAWriteThatFailedBeforeIt) {
  const rel::FailingFilesInUse failing;
  TempDir dir;
  const std::string path = dir.File("index.idx");
  const std::vector<rel::Call> calls = rel::Workload();
  int runs = 0;
  for (const bool forGood : {false, true}) {
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE((forGood ? "for good, n = " : "once, n = ") + std::to_string(n));
      rel::Entries before;
      KarvoIndex* ix = Prepared(path, calls, before);
      // The next add splits the tree: a journaled change of several writes.
      rel::Arm({rel::Transfer::kWrite, n, rel::Failure::kIoError, forGood});
      const KarvoStatus outside = RunOn(ix, calls[kBefore]);
      const bool hit = rel::FaultHit();
      if (!hit) {
        rel::Disarm();
        ASSERT_EQ(outside, KARVO_OK);
        ASSERT_EQ(karvo_close(ix), KARVO_OK);
        break;
      }
      ++runs;
      ASSERT_EQ(outside, KARVO_ERR_IO);
      if (forGood) {
        EXPECT_EQ(karvo_begin(ix), KARVO_ERR_IO);
        EXPECT_EQ(karvo_commit(ix), KARVO_ERR_NO_TRANSACTION) << "no transaction was begun";
      }
      rel::Disarm();
      ASSERT_EQ(karvo_begin(ix), KARVO_OK);
      rel::Entries after = before;
      for (size_t i = kBefore; i < calls.size(); ++i) {
        ASSERT_EQ(RunOn(ix, calls[i]), ExpectedStatus(calls[i], after)) << calls[i].Name();
        rel::ApplyCall(calls[i], after);
      }
      ASSERT_EQ(karvo_commit(ix), KARVO_OK);
      ASSERT_EQ(karvo_close(ix), KARVO_OK);
      EXPECT_EQ(InFile(path), after);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
