// Crash points: a workload runs once over the failing file layer, which logs
// every write that reaches a file (the index and its journal). For each k the
// files are rebuilt as a crash right after write k leaves them, all later
// writes dropped, or with write k itself torn in half, and the index is
// reopened. Whatever the point, the reopened index must hold exactly the
// entries before the call in which the crash fell or exactly those after it
// (after the last call, between calls), pass the verifier once closed, and
// carry an exact keyCount. Key lengths from 0 to 501 give orders from 49 down
// to 1, so the workload meets every kind of change: leaf changes, leaf and
// inner splits, new roots, borrows, merges, root shrinks and deletions of
// inner entries; in unique and in duplicate indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/failing_file.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::btree::VerifyIndexFile;
using karvo::testing::Fit;
using karvo::testing::ReadBytes;
using karvo::testing::TempDir;
using karvo::testing::WriteBytes;

// Fitted key and record of every entry, with repeats in a duplicate index.
using Entries = std::multimap<std::string, int32_t>;

struct Call {
  bool add = true;
  std::string key;
  int32_t record = 0;
  std::string Name() const {
    return (add ? "add " : "delete ") + key + "/" + std::to_string(record);
  }
};

// The result a sound index gives, applied to the model when it succeeds.
int32_t Apply(const Call& c, int keyLength, bool unique, Entries& entries) {
  const std::string key = Fit(c.key, keyLength);
  if (c.add) {
    if (unique && entries.count(key) != 0) return KARVO_FALSE;
    entries.emplace(key, c.record);
    return KARVO_TRUE;
  }
  auto [first, last] = entries.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == c.record) {
      entries.erase(it);
      return KARVO_TRUE;
    }
  }
  return KARVO_FALSE;
}

int32_t RunCall(const Call& c) {
  return c.add ? BTADDKEY(c.key.c_str(), c.record) : BTDELETEKEY(c.key.c_str(), c.record);
}

// Additions in a scrambled order that grow the tree to several levels,
// deletions that empty parts of it again (borrows, merges, root shrinks,
// inner entries), and additions that take freed blocks. A duplicate index
// also gets repeated keys with other records, and deletions of those.
std::vector<Call> Workload(int keys, bool unique) {
  std::vector<Call> calls;
  auto text = [](int k) {
    char t[16];
    std::snprintf(t, sizeof t, "k%04d", k);
    return std::string(t);
  };
  for (int i = 0; i < keys; ++i) {
    const int k = (i * 37) % keys;
    calls.push_back({true, text(k), k * 10 + 1});
  }
  if (!unique)
    for (int k = 0; k < keys; k += 4) calls.push_back({true, text(k), k * 10 + 2});
  for (int i = 0; i < keys; i += 3) {
    const int k = (i * 7) % keys;
    calls.push_back({false, text(k), k * 10 + 1});
  }
  for (int k = keys - 1; k >= keys / 3; --k) calls.push_back({false, text(k), k * 10 + 1});
  if (!unique)
    for (int k = 0; k < keys; k += 8) calls.push_back({false, text(k), k * 10 + 2});
  for (int i = 0; i < keys / 4; ++i) calls.push_back({true, text(keys + i), i});
  return calls;
}

Entries ListEntries(int keyLength, size_t limit) {
  Entries out;
  std::vector<char> buffer(static_cast<size_t>(keyLength) + 1, 0);
  buffer[0] = 1;
  for (int32_t record = BTGETFIRSTKEY(buffer.data()); out.size() < limit;
       record = BTGETNEXTINDEX(buffer.data())) {
    // With key length 0 a found entry writes nothing; -1 with the zero byte
    // is the end (an entry recorded -1 is not in this workload).
    if (record == -1 && buffer[0] == 0) break;
    out.emplace(std::string(buffer.data(), static_cast<size_t>(keyLength)), record);
    buffer[0] = 1;
  }
  return out;
}

// One step of a run: a call of the thirteen exports, or a transaction on a
// handle from its begin to its commit or rollback.
struct CallLog {
  std::string name;
  size_t firstWrite = 0;  // writes before the step began
  size_t lastWrite = 0;   // writes once it returned
  Entries before;
  Entries after;
};

// What a run left to crash: every write it made, its steps, the index file
// as it was before them, and at most how many entries a listing may meet.
struct LoggedRun {
  std::string path;
  std::vector<uint8_t> start;
  std::vector<rel::LoggedWrite> log;
  std::vector<CallLog> steps;
  size_t limit = 0;
};

struct Config {
  const char* name;
  int16_t keyLength;
  bool unique;
  int keys;
  bool sync = false;  // run with KARVO_SYNC=1: every change goes through the journal
};

// A process that dies cannot tear a write that lies within one page of the
// file: the kernel copies it into the page cache whole. The index's one-block
// writes never cross a page; only a power loss could tear them, and with
// KARVO_SYNC=1 every change is journaled, so its crash points tear them too.
bool Tearable(const rel::LoggedWrite& w, const std::string& index, bool sync) {
  if (w.setsLength || w.removes || w.bytes.size() < 2) return false;
  constexpr int64_t kPage = 4096;
  const bool withinPage =
      w.offset / kPage == (w.offset + static_cast<int64_t>(w.bytes.size()) - 1) / kPage;
  return sync || w.path != index || !withinPage;
}

// Rebuilds the files as each crash point of `run` leaves them and reopens
// the index: whatever the point, it holds exactly the entries before the
// step the point fell in or exactly those after it (after the last step,
// between steps), passes the verifier once closed and carries an exact
// keyCount. `sync`: every commit was flushed, so power cuts are crashed too.
void CheckEveryCrashPoint(const std::string& name, int keyLength, bool sync, const TempDir& dir,
                          const LoggedRun& run) {
  const std::string& path = run.path;
  const std::string journal = path + "-journal";
  const std::vector<rel::LoggedWrite>& log = run.log;
  const std::vector<CallLog>& calls = run.steps;
  const std::vector<uint8_t>& start = run.start;
  const size_t limit = run.limit;
  for (const rel::LoggedWrite& w : log)
    ASSERT_TRUE(w.path == path || w.path == journal) << "write to " << w.path;

  // The crashed copies keep the file names, which a journal records.
  const std::string crashedDir = dir.File("crash");
  ASSERT_TRUE(std::filesystem::create_directory(crashedDir));
  const std::string crashed = crashedDir + "/index.idx";
  // The same crash seen through a link to the file, and the journal it left
  // beside a backup restored over the file: the link finds the journal of
  // the real file; the backup, in another state, never takes it.
  const std::string linkedDir = dir.File("linked");
  const std::string restoredDir = dir.File("restored");
  ASSERT_TRUE(std::filesystem::create_directory(linkedDir));
  ASSERT_TRUE(std::filesystem::create_directory(restoredDir));
  std::filesystem::create_symlink("index.idx", linkedDir + "/link.idx");
  int linked = 0;
  int points = 0, rolledBack = 0;
  // A process that dies keeps every write so far (the last one torn, in the
  // second pass); a machine that loses power, with every change flushed,
  // keeps only what each file had at its last flush.
  enum class Crash { kKilled, kTorn, kPowerLost };
  for (const Crash crash : {Crash::kKilled, Crash::kTorn, Crash::kPowerLost}) {
    if (crash == Crash::kPowerLost && !sync) continue;
    const bool torn = crash == Crash::kTorn;
    // image: the files after the writes so far; files: as the crash leaves them.
    std::map<std::string, std::vector<uint8_t>> image{{path, start}, {journal, {}}};
    std::map<std::string, std::vector<uint8_t>> flushed = image;
    for (size_t k = torn ? 1 : 0; k <= log.size(); ++k) {
      std::map<std::string, std::vector<uint8_t>> files;
      if (crash == Crash::kPowerLost) {
        if (k > 0) {
          const rel::LoggedWrite& w = log[k - 1];
          rel::ApplyWrite(w, image[w.path]);
          if (w.syncs) flushed[w.path] = image[w.path];
        }
        files = flushed;
      } else if (k > 0 && torn) {
        const rel::LoggedWrite& w = log[k - 1];
        const bool tearable = Tearable(w, path, sync);
        if (tearable) {
          // Write k got only its first half into the file.
          files = image;
          rel::LoggedWrite half = w;
          half.bytes.resize(w.bytes.size() / 2);
          rel::ApplyWrite(half, files[w.path]);
        }
        rel::ApplyWrite(w, image[w.path]);
        if (!tearable) continue;
      } else {
        if (k > 0) rel::ApplyWrite(log[k - 1], image[log[k - 1].path]);
        files = image;
      }
      const CallLog* during = nullptr;
      const CallLog* last = nullptr;
      for (const CallLog& c : calls) {
        if (c.lastWrite <= k) last = &c;
        if (c.firstWrite < k && k <= c.lastWrite && (torn || k < c.lastWrite)) during = &c;
      }
      WriteBytes(crashed, files[path]);
      if (files[journal].empty()) {
        // A journal left from the point before would be rolled back into this one.
        const std::string stale = crashed + "-journal";
        ASSERT_TRUE(std::remove(stale.c_str()) == 0 || errno == ENOENT) << stale;
      } else {
        WriteBytes(crashed + "-journal", files[journal]);
      }
      ++points;
      const char* kind = torn ? "torn " : crash == Crash::kPowerLost ? "power lost after " : "";
      const std::string where = std::string(kind) + "write " + std::to_string(k) +
                                (during ? " inside " + during->name : " between calls");
      if (!files[journal].empty() && k % 7 == 0) {
        ++linked;
        WriteBytes(linkedDir + "/index.idx", files[path]);
        WriteBytes(linkedDir + "/index.idx-journal", files[journal]);
        ASSERT_EQ(BTOPENINDEX((linkedDir + "/link.idx").c_str()), KARVO_TRUE) << where;
        const Entries seen = ListEntries(keyLength, limit);
        if (during != nullptr) {
          EXPECT_TRUE(seen == during->before || seen == during->after) << where << " via a link";
        } else {
          EXPECT_EQ(seen, last ? last->after : Entries{}) << where << " via a link";
        }
        BTCLOSEINDEX();
        EXPECT_FALSE(std::filesystem::exists(linkedDir + "/link.idx-journal")) << where;
        WriteBytes(restoredDir + "/index.idx", start);
        WriteBytes(restoredDir + "/index.idx-journal", files[journal]);
        ASSERT_EQ(BTOPENINDEX((restoredDir + "/index.idx").c_str()), KARVO_TRUE) << where;
        EXPECT_EQ(ListEntries(keyLength, limit), Entries{}) << where << ": restored backup";
        BTCLOSEINDEX();
        const karvo::btree::VerifyReport restored = VerifyIndexFile(restoredDir + "/index.idx");
        EXPECT_TRUE(restored.ok()) << where << ": restored backup: " << restored.findings.front();
        if (::testing::Test::HasFailure()) return;
      }
      ASSERT_EQ(BTOPENINDEX(crashed.c_str()), KARVO_TRUE) << where;
      const Entries listed = ListEntries(keyLength, limit);
      if (during != nullptr) {
        EXPECT_TRUE(listed == during->before || listed == during->after) << where;
      } else {
        EXPECT_EQ(listed, last ? last->after : Entries{}) << where;
      }
      BTCLOSEINDEX();
      rolledBack += !files[journal].empty() && !std::filesystem::exists(crashed + "-journal");
      const karvo::btree::VerifyReport report = VerifyIndexFile(crashed);
      EXPECT_TRUE(report.ok()) << where << ": " << report.findings.front();
      EXPECT_EQ(report.header.keyCount, static_cast<int32_t>(listed.size())) << where;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout
      << name << ": " << log.size() << " writes, " << points
      << " crash points (whole, torn, and for a flushing index power lost), all sound and exact; "
      << linked << " of them also through a link and beside a restored backup, both exact; "
      << rolledBack << " reopened with a journal, rolled back or found finished\n";
}

// A crash-point test opens its index through the failing files, which log
// every write.
template <typename Parameter>
class OverFailingFiles : public ::testing::TestWithParam<Parameter> {
 protected:
  const rel::FailingFilesInUse failing_;
};

using CrashPoints = OverFailingFiles<Config>;

TEST_P(CrashPoints, EveryPointReopensToTheStateBeforeOrAfterItsCall) {
  const Config cfg = GetParam();
  TempDir dir;
  LoggedRun run;
  run.path = dir.File("index.idx");
  const std::string& path = run.path;
  ASSERT_EQ(BTCREATE(path.c_str(), cfg.keyLength, cfg.unique ? 1 : 0), KARVO_TRUE);
  run.start = ReadBytes(path);

  Entries entries;
  auto collect = [&] {
    for (auto& w : rel::TakeWriteLog()) run.log.push_back(std::move(w));
    rel::StartWriteLog();
  };
  if (cfg.sync) ::setenv("KARVO_SYNC", "1", 1);
  rel::StartWriteLog();
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ::unsetenv("KARVO_SYNC");
  for (const Call& c : Workload(cfg.keys, cfg.unique)) {
    collect();
    CallLog entry{c.Name(), run.log.size(), 0, entries, {}};
    ASSERT_EQ(RunCall(c), Apply(c, cfg.keyLength, cfg.unique, entries)) << c.Name();
    collect();
    entry.lastWrite = run.log.size();
    entry.after = entries;
    run.steps.push_back(std::move(entry));
  }
  BTCLOSEINDEX();
  collect();
  (void)rel::TakeWriteLog();
  run.limit = entries.size() + run.steps.size() + 10;
  CheckEveryCrashPoint(cfg.name, cfg.keyLength, cfg.sync, dir, run);
}

INSTANTIATE_TEST_SUITE_P(
    KeyLengths, CrashPoints,
    ::testing::Values(Config{"unique_0", 0, true, 40}, Config{"duplicates_0", 0, false, 260},
                      Config{"unique_1", 1, true, 60}, Config{"unique_6", 6, true, 300},
                      Config{"duplicates_6", 6, false, 300}, Config{"unique_40", 40, true, 300},
                      Config{"duplicates_40", 40, false, 200}, Config{"unique_120", 120, true, 150},
                      Config{"duplicates_200", 200, false, 80}, Config{"unique_247", 247, true, 60},
                      Config{"duplicates_247", 247, false, 60}, Config{"unique_501", 501, true, 50},
                      Config{"sync_unique_6", 6, true, 300, true},
                      Config{"sync_duplicates_247", 247, false, 60, true}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

// ---- transactions on a handle ----------------------------------------------
// The same crash points over transactions: each is one step from its begin
// to its commit or rollback, so that every point in it reopens to the
// entries at begin or, for a commit only, those after it; a rolled-back one
// leaves exactly the entries at begin. With KARVO_OPEN_DURABLE a power cut
// after the commit returned keeps it. A small budget makes a transaction
// outgrow its memory, so that it writes before its commit.

struct Transaction {
  std::vector<Call> calls;
  bool commit = true;
  bool outside = false;  // one change, made outside any transaction
};

// A transaction of n scrambled adds, committed; one add outside; one of
// deletes of half of those and adds of new keys, rolled back; one of deletes
// of every third entry (merges) and adds of new keys, committed. In a
// duplicate index the adds repeat keys it holds, with other records.
std::vector<Transaction> Transactions(int n, bool unique) {
  auto text = [](int k) {
    char t[16];
    std::snprintf(t, sizeof t, "k%05d", k);
    return std::string(t);
  };
  std::vector<Transaction> out(4);
  for (int i = 0; i < n; ++i) {
    const int k = (i * 37) % n;
    out[0].calls.push_back({true, text(k), k * 10 + 1});
  }
  out[1] = {{{true, text(n), 7}}, true, true};
  out[2].commit = false;
  for (int i = 0; i < std::max(1, n / 2); ++i) {
    const int k = (i * 7) % n;
    out[2].calls.push_back({false, text(k), k * 10 + 1});
    out[2].calls.push_back({true, text(unique ? n + 1 + i : k), i});
  }
  for (int k = 0; k < n; k += 3) out[3].calls.push_back({false, text(k), k * 10 + 1});
  for (int i = 0; i < std::max(1, n / 3); ++i)
    out[3].calls.push_back({true, text(unique ? 2 * n + i : (i * 11) % n), i + 2});
  return out;
}

// The status a handle gives for a call whose result on a sound index is
// `result` (the exports' TRUE or FALSE).
KarvoStatus StatusFor(const Call& c, int32_t result) {
  if (result == KARVO_TRUE) return KARVO_OK;
  return c.add ? KARVO_KEY_PRESENT : KARVO_NOT_FOUND;
}

KarvoStatus RunOn(KarvoIndex* ix, const Call& c, int keyLength) {
  const std::string key = Fit(c.key, keyLength);
  return c.add ? karvo_add(ix, key.data(), key.size(), c.record)
               : karvo_delete(ix, key.data(), key.size(), c.record);
}

struct TransactionConfig {
  const char* name;
  int16_t keyLength;
  bool unique;
  int changes;  // of the first transaction
  bool durable = false;
  size_t budget = 0;  // of the handle's transactions; 0: the default
};

using TransactionCrashPoints = OverFailingFiles<TransactionConfig>;

TEST_P(TransactionCrashPoints, EveryPointReopensToTheStateAtBeginOrAfterTheCommit) {
  const TransactionConfig cfg = GetParam();
  TempDir dir;
  LoggedRun run;
  run.path = dir.File("index.idx");
  ASSERT_EQ(karvo_create(run.path.c_str(), cfg.keyLength, cfg.unique ? 1 : 0), KARVO_OK);
  run.start = ReadBytes(run.path);

  Entries entries;
  size_t most = 0;
  auto collect = [&] {
    for (auto& w : rel::TakeWriteLog()) run.log.push_back(std::move(w));
    rel::StartWriteLog();
  };
  rel::StartWriteLog();
  KarvoIndex* ix = nullptr;
  ASSERT_EQ(karvo_open(run.path.c_str(), cfg.durable ? KARVO_OPEN_DURABLE : 0, 0, &ix), KARVO_OK);
  if (cfg.budget > 0) {
    ASSERT_EQ(karvo_set_transaction_budget(ix, cfg.budget), KARVO_OK);
  }
  for (const Transaction& tx : Transactions(cfg.changes, cfg.unique)) {
    collect();
    const std::string name =
        tx.outside ? "a change outside a transaction"
                   : "a transaction of " + std::to_string(tx.calls.size()) +
                         (tx.commit ? " changes, committed" : " changes, rolled back");
    CallLog step{name, run.log.size(), 0, entries, {}};
    Entries inside = entries;
    if (!tx.outside) {
      ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    }
    for (const Call& c : tx.calls) {
      ASSERT_EQ(RunOn(ix, c, cfg.keyLength),
                StatusFor(c, Apply(c, cfg.keyLength, cfg.unique, inside)))
          << name << ": " << c.Name();
      most = std::max(most, inside.size());
    }
    if (!tx.outside) {
      ASSERT_EQ(tx.commit ? karvo_commit(ix) : karvo_rollback(ix), KARVO_OK);
    }
    if (tx.commit) entries = inside;
    collect();
    step.lastWrite = run.log.size();
    step.after = entries;
    run.steps.push_back(std::move(step));
  }
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  collect();
  (void)rel::TakeWriteLog();
  run.limit = most + 10;
  CheckEveryCrashPoint(cfg.name, cfg.keyLength, cfg.durable, dir, run);
}

// Larger runs, for a change to the commit or the journal:
// KARVO_CRASH_POINTS_LARGE=1 (see docs/reliability.md).
std::vector<TransactionConfig> TransactionConfigs() {
  std::vector<TransactionConfig> configs = {
      {"one_change_unique_6", 6, true, 1},
      {"ten_changes_duplicates_0", 0, false, 10},
      {"changes_300_unique_40", 40, true, 300},
      {"changes_300_duplicates_501", 501, false, 300},
      {"changes_10000_duplicates_6", 6, false, 10000},
      {"durable_changes_300_unique_120", 120, true, 300, true},
      {"durable_changes_10000_duplicates_0", 0, false, 10000, true},
      {"budget_4096_changes_300_duplicates_40", 40, false, 300, false, 4096},
      {"budget_4096_durable_changes_100_unique_247", 247, true, 100, true, 4096},
  };
  if (const char* large = std::getenv("KARVO_CRASH_POINTS_LARGE"); large && *large == '1') {
    configs.push_back({"large_changes_10000_unique_40", 40, true, 10000});
    configs.push_back(
        {"large_budget_4096_durable_changes_300_unique_247", 247, true, 300, true, 4096});
    configs.push_back({"large_durable_changes_3000_duplicates_501", 501, false, 3000, true});
    configs.push_back({"large_budget_4096_changes_10000_unique_16", 16, true, 10000, false, 4096});
    configs.push_back(
        {"large_budget_4096_durable_changes_10000_duplicates_120", 120, false, 10000, true, 4096});
  }
  return configs;
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransactionCrashPoints, ::testing::ValuesIn(TransactionConfigs()),
                         [](const ::testing::TestParamInfo<TransactionConfig>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
