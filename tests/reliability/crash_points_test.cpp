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

struct CallLog {
  Call call;
  size_t firstWrite = 0;  // writes before the call began
  size_t lastWrite = 0;   // writes once it returned
  Entries before;
  Entries after;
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

class CrashPoints : public ::testing::TestWithParam<Config> {
 protected:
  const rel::FailingFilesInUse failing_;
};

TEST_P(CrashPoints, EveryPointReopensToTheStateBeforeOrAfterItsCall) {
  const Config cfg = GetParam();
  TempDir dir;
  const std::string path = dir.File("index.idx");
  const std::string journal = path + "-journal";
  ASSERT_EQ(BTCREATE(path.c_str(), cfg.keyLength, cfg.unique ? 1 : 0), KARVO_TRUE);
  const std::vector<uint8_t> start = ReadBytes(path);

  std::vector<CallLog> calls;
  Entries entries;
  std::vector<rel::LoggedWrite> log;
  auto collect = [&] {
    for (auto& w : rel::TakeWriteLog()) log.push_back(std::move(w));
    rel::StartWriteLog();
  };
  if (cfg.sync) ::setenv("KARVO_SYNC", "1", 1);
  rel::StartWriteLog();
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ::unsetenv("KARVO_SYNC");
  for (const Call& c : Workload(cfg.keys, cfg.unique)) {
    collect();
    CallLog entry{c, log.size(), 0, entries, {}};
    ASSERT_EQ(RunCall(c), Apply(c, cfg.keyLength, cfg.unique, entries)) << c.Name();
    collect();
    entry.lastWrite = log.size();
    entry.after = entries;
    calls.push_back(std::move(entry));
  }
  BTCLOSEINDEX();
  collect();
  (void)rel::TakeWriteLog();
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
  const size_t limit = entries.size() + calls.size() + 10;
  int points = 0, rolledBack = 0;
  // A process that dies keeps every write so far (the last one torn, in the
  // second pass); a machine that loses power, with every change flushed,
  // keeps only what each file had at its last flush.
  enum class Crash { kKilled, kTorn, kPowerLost };
  for (const Crash crash : {Crash::kKilled, Crash::kTorn, Crash::kPowerLost}) {
    if (crash == Crash::kPowerLost && !cfg.sync) continue;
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
        const bool tearable = Tearable(w, path, cfg.sync);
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
                                (during ? " inside " + during->call.Name() : " between calls");
      if (!files[journal].empty() && k % 7 == 0) {
        ++linked;
        WriteBytes(linkedDir + "/index.idx", files[path]);
        WriteBytes(linkedDir + "/index.idx-journal", files[journal]);
        ASSERT_EQ(BTOPENINDEX((linkedDir + "/link.idx").c_str()), KARVO_TRUE) << where;
        const Entries seen = ListEntries(cfg.keyLength, limit);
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
        EXPECT_EQ(ListEntries(cfg.keyLength, limit), Entries{}) << where << ": restored backup";
        BTCLOSEINDEX();
        const karvo::btree::VerifyReport restored = VerifyIndexFile(restoredDir + "/index.idx");
        EXPECT_TRUE(restored.ok()) << where << ": restored backup: " << restored.findings.front();
        if (HasFailure()) return;
      }
      ASSERT_EQ(BTOPENINDEX(crashed.c_str()), KARVO_TRUE) << where;
      const Entries listed = ListEntries(cfg.keyLength, limit);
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
      if (HasFailure()) return;
    }
  }
  std::cout
      << cfg.name << ": " << log.size() << " writes, " << points
      << " crash points (whole, torn, and for a flushing index power lost), all sound and exact; "
      << linked << " of them also through a link and beside a restored backup, both exact; "
      << rolledBack << " reopened with a journal, rolled back or found finished\n";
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

}  // namespace
