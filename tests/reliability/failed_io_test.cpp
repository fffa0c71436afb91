// Failed reads and writes: the workload runs over the failing file layer with
// the n-th read or write failing, for every n the workload reaches, as an
// I/O error, a full disk or a short transfer, once or for good. Every call
// must give TRUE or FALSE, and TRUE only for a change that then stands in the
// file. A host that sees a call fail closes the index and checks it, as the
// karvo tool's check does: a sound file is reopened and the work goes on; a
// damaged one is left for repair. So for each n the file ends either sound,
// holding exactly the changes reported done, or with its damage reported
// right after the failure. Which, for each n, is printed one line per plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include "btree/verify.h"
#include "reliability/failing_file.h"
#include "reliability/workload.h"
#include "storage/format.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::btree::VerifyIndexFile;
using karvo::testing::TempDir;

struct Plan {
  int16_t keyLength;
  rel::Transfer transfer;
  rel::Failure failure;
  bool forGood;
};

void PrintTo(const Plan& p, std::ostream* out) {
  *out << "key length " << p.keyLength << ", " << rel::Describe(p.transfer) << " "
       << rel::Describe(p.failure) << (p.forGood ? " for good" : " once");
}

// What one run with the n-th transfer failing gave.
struct Outcome {
  bool hit = false;         // the workload reached the n-th transfer
  int failedCalls = 0;      // calls that gave FALSE where a sound disk gives TRUE
  bool sound = true;        // every check of the file found it sound
  bool countsOnly = false;  // the damage: header counters and blocks in no use
  int lost = 0;             // changes reported done that the damaged file lacks
};

// Damage that costs nothing but space and statistics: keyCount or nodesInUse
// off, blocks allocated but in neither the tree nor the free chain.
bool CountsOnly(const karvo::btree::VerifyReport& report) {
  for (const std::string& f : report.findings) {
    if (f.find("keyCount") == std::string::npos && f.find("nodesInUse") == std::string::npos &&
        f.find("neither in the tree nor on the free chain") == std::string::npos)
      return false;
  }
  return true;
}

class FailedIo : public ::testing::TestWithParam<Plan> {
 protected:
  // The host's check after a failed call, with the disk left alone.
  bool Sound(Outcome& run) {
    rel::PauseFaults(true);
    const karvo::btree::VerifyReport report = VerifyIndexFile(path_);
    rel::PauseFaults(false);
    run.countsOnly = CountsOnly(report);
    return report.ok();
  }

  int LostNow(const rel::Entries& done) {
    rel::PauseFaults(true);
    EXPECT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    const int lost = rel::LostEntries(done);
    BTCLOSEINDEX();
    rel::PauseFaults(false);
    return lost;
  }

  Outcome RunWith(int64_t n) {
    const Plan& p = GetParam();
    Outcome run;
    EXPECT_EQ(BTCREATE(path_.c_str(), p.keyLength, 1), KARVO_TRUE);
    EXPECT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE);
    rel::Arm({p.transfer, n, p.failure, p.forGood});
    // A call that failed may or may not have made its change: its key is
    // uncertain until a later call on it succeeds.
    rel::Entries done;
    std::set<std::string> uncertain;
    const std::vector<rel::Call> calls = rel::Workload();
    for (size_t i = 0; i < calls.size() && run.sound; ++i) {
      const rel::Call& c = calls[i];
      const bool known = uncertain.count(c.Text()) == 0;
      const int32_t expected = rel::Expected(c, done);
      const int32_t got = rel::RunCall(c);
      const bool failed = got == KARVO_FALSE && (expected == KARVO_TRUE || !known);
      if (got != KARVO_TRUE && got != KARVO_FALSE) {
        ADD_FAILURE() << "n = " << n << ": " << c.Name() << " gave " << got;
      } else if (got == KARVO_TRUE && expected == KARVO_FALSE && known) {
        ADD_FAILURE() << "n = " << n << ": " << c.Name() << " succeeded where it must not";
      } else if (got == KARVO_TRUE) {
        rel::ApplyCall(c, done);
        uncertain.erase(c.Text());
      } else if (failed) {
        ++run.failedCalls;
        uncertain.insert(c.Text());
        done.erase(c.Text());
      }
      // Now and then the host reopens anyway, so that blocks are read from
      // the file again.
      if (failed || i % 8 == 7) {
        BTCLOSEINDEX();
        if (failed && !Sound(run)) {
          run.sound = false;
          run.lost = LostNow(done);
          break;
        }
        BTOPENINDEX(path_.c_str());
      }
    }
    BTCLOSEINDEX();
    run.hit = rel::FaultHit();
    rel::Disarm();
    if (!run.sound) return run;

    const karvo::btree::VerifyReport report = VerifyIndexFile(path_);
    run.sound = report.ok();
    EXPECT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE) << "n = " << n;
    if (run.sound) {
      rel::Entries listed = rel::ListEntries(p.keyLength);
      for (const std::string& key : uncertain)
        if (listed.count(key)) done[key] = listed[key];
      EXPECT_EQ(listed, done) << "n = " << n
                              << ": the file is sound but does not hold what was reported done";
    } else {
      ADD_FAILURE() << "n = " << n
                    << ": every call that failed left a sound file, but the file ends damaged: "
                    << report.findings.front();
    }
    BTCLOSEINDEX();
    return run;
  }

  const rel::FailingFilesInUse failing_;
  TempDir dir_;
  const std::string path_ = dir_.File("index.idx");
};

TEST_P(FailedIo, EveryCallGivesItsResultAndTheFileIsSoundOrReportedDamaged) {
  std::ostringstream damaged;
  int runs = 0, sound = 0, countsOnly = 0, withLoss = 0, worstLost = 0;
  for (int64_t n = 1;; ++n) {
    const Outcome run = RunWith(n);
    if (!run.hit) break;
    ++runs;
    if (run.sound) {
      ++sound;
    } else {
      damaged << " " << n;
      if (run.lost > 0) damaged << "(" << run.lost << " lost)";
    }
    countsOnly += !run.sound && run.countsOnly;
    withLoss += run.lost > 0;
    worstLost = std::max(worstLost, run.lost);
  }
  EXPECT_GT(runs, 0);
  // A failure that is not a torn block loses no entry the index held.
  if (GetParam().failure != rel::Failure::kShortTransfer) {
    EXPECT_EQ(worstLost, 0);
  }
  std::cout << ::testing::PrintToString(GetParam()) << ": n = 1 to " << runs << ": " << sound
            << " sound, " << runs - sound << " damage reported (" << countsOnly
            << " of them only counters and unused blocks), " << withLoss
            << " with entries lost (at worst " << worstLost
            << "); damaged for n =" << (damaged.str().empty() ? " none" : damaged.str()) << "\n";
}

std::vector<Plan> Plans() {
  std::vector<Plan> plans;
  for (const int16_t keyLength : std::initializer_list<int16_t>{200, 247})
    for (const rel::Transfer t : {rel::Transfer::kRead, rel::Transfer::kWrite})
      for (const rel::Failure f :
           {rel::Failure::kIoError, rel::Failure::kDiskFull, rel::Failure::kShortTransfer})
        for (const bool forGood : {false, true}) {
          if (t == rel::Transfer::kRead && f == rel::Failure::kDiskFull) continue;
          plans.push_back({keyLength, t, f, forGood});
        }
  return plans;
}

INSTANTIATE_TEST_SUITE_P(Plans, FailedIo, ::testing::ValuesIn(Plans()));

// A host changed the index and died with it open: the header carries the
// open mark and a keyCount that lags, and the next open recounts. A read
// that fails during that recount must leave the mark in the file, so that a
// later open recounts again, never the lagging count as if it were sound.
TEST(FailedIoAtOpen, ARecountCutShortKeepsTheOpenMark) {
  const rel::FailingFilesInUse failing;
  TempDir dir;
  const std::string path = dir.File("index.idx");
  constexpr int kEntries = 60;
  ASSERT_EQ(BTCREATE(path.c_str(), 200, 1), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  for (int i = 0; i < kEntries; ++i)
    ASSERT_EQ(BTADDKEY(("key" + std::to_string(100 + i)).c_str(), i), KARVO_TRUE);
  BTCLOSEINDEX();
  std::vector<uint8_t> marked = karvo::testing::ReadBytes(path);
  namespace fmt = karvo::storage;
  std::copy(fmt::kOpenMark.begin(), fmt::kOpenMark.end(), marked.begin() + fmt::kOpenMarkOffset);
  fmt::PutU32(marked, fmt::kKeyCountOffset, 7);
  ASSERT_TRUE(VerifyIndexFile(path).ok());

  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " fails");
    karvo::testing::WriteBytes(path, marked);
    rel::Arm({rel::Transfer::kRead, n, rel::Failure::kIoError, false});
    if (BTOPENINDEX(path.c_str()) == KARVO_TRUE) BTCLOSEINDEX();
    const bool hit = rel::FaultHit();
    rel::Disarm();
    const karvo::btree::VerifyReport afterFailure = VerifyIndexFile(path);
    ASSERT_TRUE(afterFailure.ok()) << afterFailure.findings.front();
    // An open with nothing failing recounts, and its close leaves a file
    // sound without the mark.
    ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
    BTCLOSEINDEX();
    const karvo::btree::VerifyReport recounted = VerifyIndexFile(path);
    EXPECT_TRUE(recounted.ok() && !recounted.openMark && recounted.header.keyCount == kEntries)
        << (recounted.ok() ? "keyCount " + std::to_string(recounted.header.keyCount)
                           : recounted.findings.front());
    if (!hit) break;
  }
}

}  // namespace

// A write that fails once, then works again (the disk has room again, the
// error is gone): the failed call is undone and the same handle goes on
// without a reopen. Every later call gives exactly a sound index's result,
// and the close leaves the file sound, without the open mark, holding
// exactly the changes reported done.
TEST(FailedIoOnce, TheHandleGoesOnOnceTheCauseIsGone) {
  const rel::FailingFilesInUse failing;
  TempDir dir;
  const std::string path = dir.File("index.idx");
  for (const rel::Failure failure :
       {rel::Failure::kIoError, rel::Failure::kDiskFull, rel::Failure::kShortTransfer}) {
    SCOPED_TRACE(rel::Describe(failure));
    int runs = 0;
    for (int64_t n = 1;; ++n) {
      ASSERT_EQ(BTCREATE(path.c_str(), 200, 1), KARVO_TRUE);
      ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
      rel::Arm({rel::Transfer::kWrite, n, failure, false});
      rel::Entries done;
      bool failedOnce = false;
      for (const rel::Call& c : rel::Workload()) {
        const int32_t expected = rel::Expected(c, done);
        const int32_t got = rel::RunCall(c);
        if (!failedOnce && rel::FaultHit() && got != expected) {
          failedOnce = true;
          EXPECT_EQ(got, KARVO_FALSE) << "n = " << n << ": " << c.Name();
          continue;
        }
        ASSERT_EQ(got, expected) << "n = " << n << ": " << c.Name();
        if (got == KARVO_TRUE) rel::ApplyCall(c, done);
      }
      // A failure of the close's own header write leaves the mark, rightly.
      const bool hitBeforeClose = rel::FaultHit();
      BTCLOSEINDEX();
      const bool hit = rel::FaultHit();
      rel::Disarm();
      if (!hit) break;
      ++runs;
      const karvo::btree::VerifyReport report = VerifyIndexFile(path);
      ASSERT_TRUE(report.ok()) << "n = " << n << ": " << report.findings.front();
      if (hitBeforeClose) {
        EXPECT_FALSE(report.openMark) << "n = " << n;
      }
      ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
      EXPECT_EQ(rel::ListEntries(200), done) << "n = " << n;
      BTCLOSEINDEX();
    }
    EXPECT_GT(runs, 0);
    std::cout << "write " << rel::Describe(failure) << " once, the handle going on: n = 1 to "
              << runs << ", every later result exact, every file sound\n";
  }
}
