// Crash points: the workload runs once over the failing file layer, which
// logs every write that reaches the file. For each k from 0 to N (N writes
// in all) the file is rebuilt as a crash right after write k leaves it, all
// later writes dropped, and reopened: it must open; a crash between two
// calls must leave a file that passes the verifier and holds exactly the
// entries added and not deleted before it; a crash inside a call may leave
// damage the verifier reports, but loses no entry that was in the index
// before that call (the call's own key may or may not be changed). The
// counts are printed for the record.
#include <gtest/gtest.h>

#include <iostream>

#include "btree/verify.h"
#include "reliability/failing_file.h"
#include "reliability/workload.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::btree::VerifyIndexFile;
using karvo::testing::ReadBytes;
using karvo::testing::TempDir;
using karvo::testing::WriteBytes;

struct CallLog {
  rel::Call call;
  size_t firstWrite = 0;  // writes before the call began
  size_t lastWrite = 0;   // writes once it returned
  rel::Entries before;    // entries before the call
  rel::Entries after;     // entries once it returned
};

class CrashPoints : public ::testing::TestWithParam<int16_t> {};

TEST_P(CrashPoints, EveryPrefixOfTheWritesOpensAndLosesNoEntry) {
  const int16_t keyLength = GetParam();
  TempDir dir;
  const std::string path = dir.File("index.idx");
  ASSERT_EQ(BTCREATE(path.c_str(), keyLength, 1), KARVO_TRUE);
  const std::vector<uint8_t> start = ReadBytes(path);

  std::vector<CallLog> calls;
  rel::Entries entries;
  rel::StartWriteLog();
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  // The log's length before and after each call places every write inside
  // one call.
  std::vector<rel::LoggedWrite> log;
  auto collect = [&] {
    std::vector<rel::LoggedWrite> more = rel::TakeWriteLog();
    for (auto& w : more) log.push_back(std::move(w));
    rel::StartWriteLog();
  };
  for (const rel::Call& c : rel::Workload()) {
    collect();
    CallLog entry{c, log.size(), 0, entries, {}};
    ASSERT_EQ(rel::RunCall(c), rel::Expected(c, entries)) << c.Name();
    rel::ApplyCall(c, entries);
    collect();
    entry.lastWrite = log.size();
    entry.after = entries;
    calls.push_back(std::move(entry));
  }
  BTCLOSEINDEX();
  collect();
  (void)rel::TakeWriteLog();
  const size_t total = log.size();
  ASSERT_GT(total, 0u);

  int sound = 0, betweenCalls = 0, worstLost = 0, withLoss = 0;
  std::vector<uint8_t> image = start;
  const std::string crashed = dir.File("crashed.idx");
  for (size_t k = 0; k <= total; ++k) {
    if (k > 0) rel::ApplyWrite(log[k - 1], image);
    // The call in which the crash falls: the first that had not returned.
    const CallLog* during = nullptr;
    const CallLog* last = nullptr;
    for (const CallLog& c : calls) {
      if (c.lastWrite <= k) last = &c;
      if (c.firstWrite < k && k < c.lastWrite) during = &c;
    }
    WriteBytes(crashed, image);
    const karvo::btree::VerifyReport report = VerifyIndexFile(crashed);
    sound += report.ok();
    ASSERT_EQ(BTOPENINDEX(crashed.c_str()), KARVO_TRUE) << "crash after write " << k;
    if (during == nullptr) {
      ++betweenCalls;
      const rel::Entries expected = last ? last->after : rel::Entries{};
      EXPECT_TRUE(report.ok()) << "crash after write " << k << ", between calls: "
                               << report.findings.front();
      EXPECT_EQ(rel::ListEntries(keyLength), expected) << "crash after write " << k;
    } else {
      rel::Entries expected = during->before;
      expected.erase(during->call.Text());
      const int lost = rel::LostEntries(expected);
      EXPECT_EQ(lost, 0) << "crash after write " << k << ", inside " << during->call.Name();
      worstLost = std::max(worstLost, lost);
      withLoss += lost > 0;
    }
    BTCLOSEINDEX();
  }
  std::cout << "key length " << keyLength << ": " << total + 1 << " crash points (" << betweenCalls
            << " between calls), " << sound << " pass the verifier, " << withLoss
            << " lose entries (at worst " << worstLost << ")\n";
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, CrashPoints, ::testing::Values(200, 247));

}  // namespace
