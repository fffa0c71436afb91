// Transactions far past their memory budget: they write their images out as
// they go, the old images appended to the journal first. A run over the
// failing file layer logs every write; the files are rebuilt as a crash
// after each write leaves them (whole, torn, and for a durable index power
// lost), and every reopen must give exactly the index before the
// transaction or after its commit. The appended journal itself is checked
// against torn and foreign records and against files at its name that are
// not to be trusted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/failing_file.h"
#include "storage/block_store.h"
#include "storage/block_store_internal.h"
#include "support/index_fixture.h"
#include "support/test_support.h"

namespace karvo::storage {
namespace {

namespace rel = karvo::reliability;
using testing::EntriesInOrder;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

using Entries = std::vector<std::pair<std::string, int32_t>>;

constexpr int kKeyLength = 40;

std::string KeyOf(int i) {
  char key[32];
  std::snprintf(key, sizeof key, "key%07d", i);
  return key;
}

// The index before every transaction of the tests: keys 0, 2, 4, ...
void Prefill(const std::string& path, int count) {
  ASSERT_EQ(karvo_create(path.c_str(), kKeyLength, 1), KARVO_OK);
  KarvoIndex* ix = nullptr;
  ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
  for (int i = 0; i < count; ++i) {
    const std::string key = KeyOf(2 * i);
    ASSERT_EQ(karvo_add(ix, key.data(), key.size(), i), KARVO_OK);
  }
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
}

struct Workload {
  const char* name;
  bool commit;  // else rolled back
  bool durable;
  size_t budget;
  int adds;     // new odd keys
  int deletes;  // of the even keys
};

// Runs the workload's transaction on `path` as one handle, logging every
// write into `log`; `ended` := how many of them came before its commit (or
// rollback) returned.
void RunTransaction(const std::string& path, const Workload& w, std::vector<rel::LoggedWrite>& log,
                    size_t& ended) {
  KarvoIndex* ix = nullptr;
  rel::StartWriteLog();
  ASSERT_EQ(karvo_open(path.c_str(), w.durable ? KARVO_OPEN_DURABLE : 0, 0, &ix), KARVO_OK);
  ASSERT_EQ(karvo_set_transaction_budget(ix, w.budget), KARVO_OK);
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  // Spread over the index, so that most calls change blocks the last did not.
  for (int i = 0; i < w.adds; ++i) {
    const std::string key = KeyOf(2 * (i * 37 % w.adds) + 1);
    ASSERT_EQ(karvo_add(ix, key.data(), key.size(), 1000 + i), KARVO_OK) << key;
  }
  for (int i = 0; i < w.deletes; ++i) {
    const std::string key = KeyOf(6 * i);
    ASSERT_EQ(karvo_delete(ix, key.data(), key.size(), 3 * i), KARVO_OK) << key;
  }
  int32_t record = 0;
  const std::string added = KeyOf(2 * (w.adds - 1) + 1);
  EXPECT_EQ(karvo_find(ix, added.data(), added.size(), &record), KARVO_OK);
  EXPECT_EQ(w.commit ? karvo_commit(ix) : karvo_rollback(ix), KARVO_OK);
  log = rel::TakeWriteLog();
  ended = log.size();
  rel::StartWriteLog();
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  for (auto& write : rel::TakeWriteLog()) log.push_back(std::move(write));
}

class SpilledTransaction : public ::testing::TestWithParam<Workload> {};

TEST_P(SpilledTransaction, EveryCrashPointGivesTheIndexBeforeOrAfter) {
  const Workload& w = GetParam();
  TempDir dir;
  const std::string path = dir.File("tx.idx");
  const std::string journal = path + "-journal";
  ASSERT_NO_FATAL_FAILURE(Prefill(path, 300));
  const std::vector<uint8_t> start = ReadBytes(path);
  const Entries before = EntriesInOrder(path);

  std::vector<rel::LoggedWrite> log;
  size_t ended = 0;
  {
    const rel::FailingFilesInUse failing;
    ASSERT_NO_FATAL_FAILURE(RunTransaction(path, w, log, ended));
  }
  const Entries after = EntriesInOrder(path);
  EXPECT_EQ(after.size(),
            w.commit ? before.size() + static_cast<size_t>(w.adds - w.deletes) : before.size());
  if (!w.commit) {
    EXPECT_EQ(ReadBytes(path), start);
  }
  EXPECT_FALSE(std::filesystem::exists(journal));
  // Far past the budget: written out many times over before the commit,
  // which alone writes each block once.
  size_t journalWrites = 0, indexWrites = 0;
  for (const rel::LoggedWrite& write : log) {
    ASSERT_TRUE(write.path == path || write.path == journal) << write.path;
    journalWrites += write.path == journal && !write.bytes.empty();
    indexWrites += write.path == path && write.bytes.size() == kBlockSize;
  }
  if (w.budget > 0 && w.budget < size_t{64} << 10) {
    EXPECT_GT(indexWrites, 2 * std::max(start.size(), ReadBytes(path).size()) / kBlockSize);
  }

  TempDir crashDir;
  const std::string crashed = crashDir.File("tx.idx");
  enum class Crash { kKilled, kTorn, kPowerLost };
  int points = 0;
  for (const Crash crash : {Crash::kKilled, Crash::kTorn, Crash::kPowerLost}) {
    if (crash == Crash::kPowerLost && !w.durable) continue;
    std::map<std::string, std::vector<uint8_t>> image{{path, start}, {journal, {}}};
    std::map<std::string, std::vector<uint8_t>> flushed = image;
    for (size_t k = crash == Crash::kTorn ? 1 : 0; k <= log.size(); ++k) {
      std::map<std::string, std::vector<uint8_t>> files;
      if (k > 0) {
        const rel::LoggedWrite& write = log[k - 1];
        if (crash == Crash::kTorn) {
          if (write.bytes.size() < 2) {
            rel::ApplyWrite(write, image[write.path]);
            continue;
          }
          files = image;
          rel::LoggedWrite half = write;
          half.bytes.resize(write.bytes.size() / 2);
          rel::ApplyWrite(half, files[write.path]);
        }
        rel::ApplyWrite(write, image[write.path]);
        if (write.syncs) flushed[write.path] = image[write.path];
      }
      if (crash == Crash::kKilled) files = image;
      if (crash == Crash::kPowerLost) files = flushed;
      WriteBytes(crashed, files[path]);
      std::filesystem::remove(crashed + "-journal");
      if (!files[journal].empty()) WriteBytes(crashed + "-journal", files[journal]);
      const std::string where = std::string(crash == Crash::kTorn        ? "torn "
                                            : crash == Crash::kPowerLost ? "power lost after "
                                                                         : "") +
                                "write " + std::to_string(k) + " of " + std::to_string(log.size());
      KarvoIndex* ix = nullptr;
      ASSERT_EQ(karvo_open(crashed.c_str(), 0, 0, &ix), KARVO_OK) << where;
      ASSERT_EQ(karvo_close(ix), KARVO_OK) << where;
      ++points;
      const Entries seen = EntriesInOrder(crashed);
      // Once the commit returned, its changes stay; a rollback never keeps
      // any of them.
      const bool mustBeAfter = w.commit && k >= ended && !(crash == Crash::kTorn && k == ended);
      if (!w.commit) {
        EXPECT_EQ(seen, before) << where;
      } else if (mustBeAfter) {
        EXPECT_EQ(seen, after) << where;
      } else {
        EXPECT_TRUE(seen == before || seen == after) << where << ": " << seen.size() << " entries";
      }
      const btree::VerifyReport report = btree::VerifyIndexFile(crashed);
      EXPECT_TRUE(report.ok()) << where << ": " << report.findings.front();
      EXPECT_EQ(report.header.keyCount, static_cast<int32_t>(seen.size())) << where;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(points, static_cast<int>(journalWrites + indexWrites));
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, SpilledTransaction,
    ::testing::Values(Workload{"committed", true, false, 4096, 250, 40},
                      Workload{"rolled_back", false, false, 4096, 250, 40},
                      Workload{"committed_every_call_spills", true, false, 1, 120, 30},
                      Workload{"committed_durable", true, true, 4096, 150, 30},
                      Workload{"rolled_back_durable", false, true, 1, 150, 30},
                      Workload{"committed_past_a_larger_budget", true, false, size_t{64} << 10, 400,
                               60},
                      // Within the default budget, but staging more blocks
                      // than a journal read whole holds.
                      Workload{"committed_unspilled_of_many_blocks", true, true, 0, 9000, 100}),
    [](const ::testing::TestParamInfo<Workload>& info) { return std::string(info.param.name); });

// A transaction whose spill fails part-way is rolled back whole, and says so;
// the handle goes on with the index as it was before.
TEST(SpilledTransactionFailure, AFailedWriteRollsTheWholeTransactionBack) {
  for (const int64_t nth : {1, 2, 5, 9, 17, 40, 90}) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    TempDir dir;
    const std::string path = dir.File("tx.idx");
    ASSERT_NO_FATAL_FAILURE(Prefill(path, 300));
    const Entries before = EntriesInOrder(path);
    const rel::FailingFilesInUse failing;
    KarvoIndex* ix = nullptr;
    ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
    ASSERT_EQ(karvo_set_transaction_budget(ix, 1), KARVO_OK);
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    rel::Arm({rel::Transfer::kWrite, nth, rel::Failure::kIoError, false});
    KarvoStatus failed = KARVO_OK;
    int i = 0;
    for (; i < 200 && failed == KARVO_OK; ++i) {
      const std::string key = KeyOf(2 * i + 1);
      failed = karvo_add(ix, key.data(), key.size(), i);
    }
    rel::Disarm();
    EXPECT_EQ(failed, KARVO_ERR_IO);
    const std::string next = KeyOf(9999);
    EXPECT_EQ(karvo_add(ix, next.data(), next.size(), 1), KARVO_ERR_ROLLED_BACK);
    EXPECT_EQ(karvo_commit(ix), KARVO_ERR_ROLLED_BACK);
    // The handle goes on: a change after the failed transaction is its own.
    EXPECT_EQ(karvo_add(ix, next.data(), next.size(), 1), KARVO_OK);
    EXPECT_EQ(karvo_delete(ix, next.data(), next.size(), 1), KARVO_OK);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(EntriesInOrder(path), before);
    const btree::VerifyReport report = btree::VerifyIndexFile(path);
    EXPECT_TRUE(report.ok()) << report.findings.front();
    EXPECT_EQ(report.header.keyCount, 300);
  }
}

// ---- the appended journal an open finds ------------------------------------

// An index cut off in the commit of a spilled transaction: every new block
// and the header written, the journal not yet invalidated.
class AppendedJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("tx.idx");
    journal_ = path_ + "-journal";
    ASSERT_NO_FATAL_FAILURE(Prefill(path_, 300));
    start_ = ReadBytes(path_);
    before_ = EntriesInOrder(path_);
    std::vector<rel::LoggedWrite> log;
    size_t ended = 0;
    {
      const rel::FailingFilesInUse failing;
      ASSERT_NO_FATAL_FAILURE(RunTransaction(path_, {"", true, false, 4096, 250, 40}, log, ended));
    }
    // Replayed up to the write that invalidates the journal: zero bytes
    // over its header.
    std::map<std::string, std::vector<uint8_t>> image{{path_, start_}, {journal_, {}}};
    for (size_t k = 0; k < ended; ++k) {
      const rel::LoggedWrite& w = log[k];
      if (w.path == journal_ && w.offset == 0 && !w.bytes.empty() && w.bytes[0] == 0) break;
      rel::ApplyWrite(w, image[w.path]);
    }
    index_ = image[path_];
    journalBytes_ = image[journal_];
    ASSERT_TRUE(IsAppendedJournal(journalBytes_));
    ASSERT_TRUE(DecodeAppendedHeader(journalBytes_, "tx.idx", header_));
    Lay();
  }

  // The cut-off index and `journal` in the files.
  void Lay() { Lay(journalBytes_); }
  void Lay(const std::vector<uint8_t>& journal) {
    WriteBytes(path_, index_);
    std::filesystem::remove(journal_);
    WriteBytes(journal_, journal);
  }

  JournalCheck Check(bool forReader = false) {
    platform::File file;
    EXPECT_EQ(platform::RealFiles().OpenForReading(path_.c_str(), file), platform::FileStatus::kOk);
    JournalCheck c = CheckJournal(file, path_.c_str(), forReader);
    platform::FileClose(file);
    return c;
  }

  uint32_t WholeRecords() const {
    return static_cast<uint32_t>((journalBytes_.size() - header_.headerLength) /
                                 kJournalRecordLength);
  }

  // `journal` with its records after the header replaced by `records`.
  std::vector<uint8_t> WithRecords(const std::vector<JournalImage>& records, uint64_t salt) const {
    std::vector<uint8_t> bytes(journalBytes_.begin(),
                               journalBytes_.begin() + static_cast<long>(header_.headerLength));
    std::vector<uint8_t> record(kJournalRecordLength);
    for (size_t k = 0; k < records.size(); ++k) {
      EncodeImageRecord(salt, static_cast<uint32_t>(k + 1), records[k], record.data());
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
  }

  KarvoStatus OpenAndClose() {
    KarvoIndex* ix = nullptr;
    const KarvoStatus opened = karvo_open(path_.c_str(), 0, 0, &ix);
    if (opened == KARVO_OK) {
      EXPECT_EQ(karvo_close(ix), KARVO_OK);
    }
    return opened;
  }

  TempDir dir_;
  std::string path_, journal_;
  std::vector<uint8_t> start_, index_, journalBytes_;
  Entries before_;
  AppendedHeader header_;
};

TEST_F(AppendedJournal, AWritersOpenRollsItBackRecordByRecord) {
  const JournalCheck c = Check();
  EXPECT_EQ(c.verdict, JournalVerdict::kApplies);
  EXPECT_TRUE(c.appended);
  // Every record but the last, the commit's, is an old image.
  EXPECT_EQ(c.records, WholeRecords() - 1);
  EXPECT_GT(c.records, 20U);
  // A writer holds none of its images: it reads them back one at a time.
  EXPECT_TRUE(c.images.empty());
  ASSERT_EQ(OpenAndClose(), KARVO_OK);
  EXPECT_EQ(EntriesInOrder(path_), before_);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  const btree::VerifyReport report = btree::VerifyIndexFile(path_);
  EXPECT_TRUE(report.ok()) << report.findings.front();
}

// What a check makes of the journal as it is broken; each case still opens
// to a sound file, the records that are whole rolled back.
TEST_F(AppendedJournal, TornAndForeignRecordsAreWhereTheJournalEnds) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    uint32_t records;  // whole records the check finds; -1: all of them
  };
  const auto all = WholeRecords();
  std::vector<JournalImage> sameBlock(3);
  for (JournalImage& j : sameBlock) {
    j.block = 2;
    std::copy_n(index_.begin() + kBlockSize, kBlockSize, j.image.begin());
  }
  const std::vector<Case> cases = {
      {"its last record torn in half",
       [this] {
         std::vector<uint8_t> b = journalBytes_;
         b.erase(b.end() - static_cast<long>(kJournalRecordLength / 2), b.end());
         return b;
       },
       all - 1},
      {"a byte of its fifth record changed",
       [this] {
         std::vector<uint8_t> b = journalBytes_;
         b[header_.headerLength + 4 * kJournalRecordLength + 300] ^= 0x40;
         return b;
       },
       4},
      {"records of an older journal's salt after its header",
       [&] { return WithRecords(sameBlock, header_.salt + 1); }, 0},
      {"its second and third records swapped",
       [this] {
         std::vector<uint8_t> b = journalBytes_;
         const auto second =
             b.begin() + static_cast<long>(header_.headerLength + kJournalRecordLength);
         std::swap_ranges(second, second + kJournalRecordLength, second + kJournalRecordLength);
         return b;
       },
       1},
  };
  // A record can be torn only before the commit's record is whole, and so
  // before the commit writes the header: the file's header is the old one.
  std::copy(header_.oldHeader.begin(), header_.oldHeader.end(), index_.begin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(c.make());
    const JournalCheck check = Check();
    EXPECT_EQ(check.verdict, JournalVerdict::kApplies);
    EXPECT_EQ(check.records, c.records);
  }
}

// The header tells a journal of this state of the file from one beside
// another state: until the commit's record is whole the file has the
// journal's header, and then each byte of it is that one's or the commit's.
TEST_F(AppendedJournal, AHeaderOfAnotherStateMakesItStale) {
  const std::vector<uint8_t> newHeader(index_.begin(), index_.begin() + kBlockSize);
  std::vector<uint8_t> withoutCommit = journalBytes_;
  withoutCommit.resize(withoutCommit.size() - kJournalRecordLength);
  struct Case {
    const char* name;
    std::vector<uint8_t> journal;
    std::function<void(std::vector<uint8_t>&)> header;  // changes the file's header
    JournalVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"the commit's header, its record whole", journalBytes_, [](auto&) {},
       JournalVerdict::kApplies},
      {"the commit's header torn: its first half new, the rest old", journalBytes_,
       [&](std::vector<uint8_t>& h) {
         std::copy(header_.oldHeader.begin() + 20, header_.oldHeader.end(), h.begin() + 20);
       },
       JournalVerdict::kApplies},
      {"the commit's header without the commit's record", withoutCommit, [](auto&) {},
       JournalVerdict::kStale},
      {"a key count neither the journal's nor the commit's (a restored copy)", journalBytes_,
       [](std::vector<uint8_t>& h) { h[kKeyCountOffset] ^= 0x55; }, JournalVerdict::kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> header = newHeader;
    c.header(header);
    std::copy(header.begin(), header.end(), index_.begin());
    Lay(c.journal);
    EXPECT_EQ(Check().verdict, c.verdict);
  }
}

TEST_F(AppendedJournal, AJournalThatIsNotOursIsLeftAndTheFileUntouched) {
  struct Case {
    const char* name;
    std::function<void()> lay;
    KarvoStatus opened;
    JournalVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"owned by another user", [this] { ASSERT_EQ(::chown(journal_.c_str(), 4242, 4242), 0); },
       KARVO_ERR_JOURNAL, JournalVerdict::kUntrusted},
      {"a link to a journal",
       [this] {
         const std::string real = dir_.File("elsewhere");
         std::filesystem::rename(journal_, real);
         std::filesystem::create_symlink(real, journal_);
       },
       KARVO_ERR_JOURNAL, JournalVerdict::kUntrusted},
      {"its header naming another file",
       [this] {
         std::vector<uint8_t> b = journalBytes_;
         AppendedHeader h = header_;
         std::vector<uint8_t> other;
         EncodeAppendedHeader("other.idx", h, other);
         b.erase(b.begin(), b.begin() + static_cast<long>(h.headerLength));
         b.insert(b.begin(), other.begin(), other.end());
         WriteBytes(journal_, b);
       },
       KARVO_OK, JournalVerdict::kNone},
      {"longer than any journal of the file",
       [this] {
         std::vector<uint8_t> b = journalBytes_;
         b.resize((size_t{1} << 20) + 2 * index_.size() + 1);
         WriteBytes(journal_, b);
       },
       KARVO_OK, JournalVerdict::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lay();
    c.lay();
    EXPECT_EQ(Check().verdict, c.verdict);
    EXPECT_EQ(OpenAndClose(), c.opened);
    if (c.opened != KARVO_OK) {
      EXPECT_EQ(ReadBytes(path_), index_);
      EXPECT_TRUE(std::filesystem::is_symlink(journal_) || std::filesystem::exists(journal_));
    }
    std::filesystem::remove(journal_);
  }
}

// A reader holds the old images of a journal in memory only up to a bound;
// past it the file needs a writer's open, which reads them back one at a
// time, however many there are.
TEST_F(AppendedJournal, AReaderHoldsItsImagesOnlyUpToABound) {
  const JournalCheck few = Check(true);
  EXPECT_EQ(few.verdict, JournalVerdict::kApplies);
  EXPECT_FALSE(few.tooManyImages);
  EXPECT_EQ(few.images.size(), few.records + 1);  // and the old header

  // An index large enough for such a journal, and a journal of as many
  // images of one block as it is.
  TempDir large;
  path_ = large.File("tx.idx");
  journal_ = path_ + "-journal";
  ASSERT_NO_FATAL_FAILURE(Prefill(path_, 40000));
  start_ = ReadBytes(path_);
  before_ = EntriesInOrder(path_);
  AppendedHeader h;
  h.salt = 7;
  h.length = static_cast<int64_t>(start_.size());
  std::copy_n(start_.begin(), kBlockSize, h.oldHeader.begin());
  EncodeAppendedHeader("tx.idx", h, journalBytes_);
  header_ = h;
  header_.headerLength = journalBytes_.size();
  std::vector<JournalImage> many(kMaxOverlayImages + 1);
  for (JournalImage& j : many) {
    j.block = 2;
    std::copy_n(start_.begin() + kBlockSize, kBlockSize, j.image.begin());
  }
  WriteBytes(journal_, WithRecords(many, h.salt));
  const JournalCheck reader = Check(true);
  EXPECT_EQ(reader.verdict, JournalVerdict::kApplies);
  EXPECT_TRUE(reader.tooManyImages);
  EXPECT_TRUE(reader.images.empty());
  EXPECT_EQ(reader.records, kMaxOverlayImages + 1);
  EXPECT_TRUE(Check(false).images.empty());
  ASSERT_EQ(OpenAndClose(), KARVO_OK);
  EXPECT_EQ(EntriesInOrder(path_), before_);
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

}  // namespace
}  // namespace karvo::storage
