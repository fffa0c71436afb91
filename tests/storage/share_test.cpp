// Stores that share one index file, in one process and across processes:
// whether a take keeps or drops what the store holds, what a writer that
// stopped part-way through a commit leaves to the next taker, a file
// changed behind the stores' backs, and a commit the readers keep out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btree/open.h"
#include "btree/tree.h"
#include "storage/block_store.h"
#include "storage/lifecycle.h"
#include "support/file_damage.h"
#include "support/other_process.h"
#include "support/test_support.h"
#include "support/verify_file.h"

namespace karvo::storage {
namespace {

using platform::File;
using platform::FileStatus;
using testing::ReadBytes;
using testing::WriteBytes;

// The real files, except that from the n-th write after Arm() on, every
// write is dropped and fails: the process writing stopped there. Or, after
// FreezeAt(n), the n-th write waits until Thaw() before it is made: a
// writer frozen between two writes of its commit. It counts the reads,
// writes and lock calls that reach it.
class StoppingFiles final : public platform::FileSystem {
 public:
  void Arm(int nth) {
    writes_ = 0;
    stopAt_ = nth;
  }
  void FreezeAt(int nth) {
    std::lock_guard<std::mutex> guard(lock_);
    writes_ = 0;
    freezeAt_ = nth;
    frozen_ = false;
    thawed_ = false;
  }
  void WaitUntilFrozen() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return frozen_; });
  }
  void Thaw() {
    std::lock_guard<std::mutex> guard(lock_);
    thawed_ = true;
    changed_.notify_all();
  }
  struct Calls {
    int reads = 0, writes = 0, locks = 0;
  };
  Calls calls() const { return calls_; }
  void CountAfresh() { calls_ = {}; }
  FileStatus Create(const char* p, File& o) override { return Tag(real().Create(p, o), o); }
  FileStatus Open(const char* p, File& o) override { return Tag(real().Open(p, o), o); }
  FileStatus OpenShared(const char* p, File& o) override { return Tag(real().OpenShared(p, o), o); }
  FileStatus OpenForReading(const char* p, File& o) override {
    return Tag(real().OpenForReading(p, o), o);
  }
  FileStatus OpenBeside(const char* p, File& o) override { return Tag(real().OpenBeside(p, o), o); }
  FileStatus CreateBeside(const char* p, const File& index, File& o) override {
    return Tag(real().CreateBeside(p, index, o), o);
  }
  FileStatus OpenForSharing(const char* p, bool writable, File& o) override {
    return Tag(real().OpenForSharing(p, writable, o), o);
  }
  FileStatus SetShareLock(const File& f, platform::ShareLock l, platform::LockMode m) override {
    ++calls_.locks;
    return real().SetShareLock(f, l, m);
  }
  FileStatus TakeWriterLocks(const File& f) override {
    ++calls_.locks;
    return real().TakeWriterLocks(f);
  }
  void LetGoOfWriterLocks(const File& f) override {
    ++calls_.locks;
    real().LetGoOfWriterLocks(f);
  }
  bool MapHeader(const File& f, size_t n, platform::HeaderView& out) override {
    return real().MapHeader(f, n, out);
  }
  void UnmapHeader(platform::HeaderView& view) override { real().UnmapHeader(view); }
  bool Remove(const char* p) override { return !Stopped() && real().Remove(p); }
  bool SyncDirectoryOf(const char* p) override { return real().SyncDirectoryOf(p); }
  bool AbsolutePath(const char* p, std::string& o) override { return real().AbsolutePath(p, o); }
  uint32_t CurrentUser() override { return real().CurrentUser(); }
  bool ReadAt(const File& f, int64_t at, uint8_t* b, size_t n) override {
    ++calls_.reads;
    return real().ReadAt(f, at, b, n);
  }
  bool WriteAt(const File& f, int64_t at, const uint8_t* b, size_t n) override {
    ++calls_.writes;
    Freeze();
    return !Count() && real().WriteAt(f, at, b, n);
  }
  bool Length(const File& f, int64_t& n) override { return real().Length(f, n); }
  bool SetLength(const File& f, int64_t n) override { return !Count() && real().SetLength(f, n); }
  bool Identity(const File& f, platform::FileId& id) override { return real().Identity(f, id); }
  bool Sync(const File& f) override { return !Stopped() && real().Sync(f); }
  bool OwnerOf(const File& f, platform::FileOwner& o) override { return real().OwnerOf(f, o); }
  bool Close(File& f) override { return real().Close(f); }
  void Abandon(File& f) override { real().Abandon(f); }

 private:
  static platform::FileSystem& real() { return platform::RealFiles(); }
  FileStatus Tag(FileStatus st, File& o) {
    o.files = this;
    return st;
  }
  // At the write FreezeAt named: frozen until thawed.
  void Freeze() {
    std::unique_lock<std::mutex> guard(lock_);
    if (freezeAt_ == 0 || ++writes_ != freezeAt_) return;
    frozen_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return thawed_; });
    freezeAt_ = 0;
  }
  bool Stopped() const { return stopAt_ > 0 && writes_ >= stopAt_; }
  // True when this write is dropped.
  bool Count() {
    if (stopAt_ == 0) return false;
    ++writes_;
    return Stopped();
  }
  int writes_ = 0;
  int stopAt_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  int freezeAt_ = 0;
  bool frozen_ = false, thawed_ = false;
  Calls calls_;
};

constexpr int16_t kKeyLength = 100;  // order 4: a leaf holds 8 entries

// One handle's store, used as a host of the sharing interface uses it: each
// call takes the file, runs and lets go.
class Sharer {
 public:
  Sharer(const std::string& path, bool readOnly, platform::FileSystem* files = nullptr) {
    OpenOptions options;
    options.shared = true;
    options.readOnly = readOnly;
    options.files = files;
    const OpenResult r = btree::OpenIndex(t_.store, path.c_str(), options);
    opened_ = r.outcome == OpenOutcome::kOpened;
    if (!opened_) ADD_FAILURE() << Describe(r.outcome) << ": " << r.detail;
  }
  ~Sharer() { CloseIndex(t_.store); }
  bool opened() const { return opened_; }
  BlockStore& store() { return t_.store; }

  Taken Take(Hold hold, int waitMs = 0) { return last_ = TakeFile(t_.store, hold, waitMs); }
  void LetGo() { LetGoOfFile(t_.store); }

  Status Add(const char* key, int32_t record, int waitMs = 0) {
    if (const Taken taken = Take(Hold::kWrite, waitMs); taken.status.failed()) return taken.status;
    const Status added = btree::AddEntry(t_, Fit(key), record);
    LetGo();
    return added;
  }
  // The record of `key`, -1 when absent, -2 when the take or search failed.
  int32_t Find(const char* key) {
    if (Take(Hold::kRead).status.failed()) return -2;
    int32_t record = -1;
    const Status found = btree::FindEntry(t_, Fit(key), record);
    LetGo();
    return found.failed() ? -2 : found.yes() ? record : -1;
  }
  // The same without any lock: kNoUnlockedRead when the store may not read
  // so, kMissed when the read met a block the store does not hold.
  static constexpr int32_t kNoUnlockedRead = -3, kMissed = -4;
  int32_t FindUnlocked(const char* key) {
    if (!TryReadUnlocked(t_.store)) return kNoUnlockedRead;
    int32_t record = -1;
    const Status found = btree::FindEntry(t_, Fit(key), record);
    if (!EndUnlockedRead(t_.store)) {
      EXPECT_EQ(found.fault, Fault::kNotHeld);
      return kMissed;
    }
    return found.failed() ? -2 : found.yes() ? record : -1;
  }
  uint32_t Count() {
    if (Take(Hold::kRead).status.failed()) return UINT32_MAX;
    const uint32_t n = KeyCount(t_.store);
    LetGo();
    return n;
  }
  const Taken& last() const { return last_; }
  btree::TreeState& tree() { return t_; }
  btree::Key Fit(const char* key) const { return btree::FitKey(GeometryOf(t_.store), key); }

 private:
  btree::TreeState t_;
  bool opened_ = false;
  Taken last_;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockStore s;
    ASSERT_EQ(CreateIndex(s, path_.c_str(), kKeyLength, 0), CreateOutcome::kCreated);
  }
  // Adds keys "k0".."k{n-1}" through a sharing writer of its own.
  void Fill(int n) {
    Sharer w(path_, false);
    ASSERT_TRUE(w.opened());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.Add(("k" + std::to_string(i)).c_str(), i).yes());
  }
  // In another process, or in this one: a sharing writer adds `key`.
  void AddElsewhere(bool otherProcess, const char* key, int32_t record) {
    auto add = [&] {
      Sharer w(path_, false);
      return w.opened() && w.Add(key, record).yes();
    };
    if (otherProcess) {
      testing::OtherProcess other(add, nullptr);
      ASSERT_TRUE(other.holding());
      ASSERT_TRUE(other.Finish());
    } else {
      ASSERT_TRUE(add());
    }
  }
  // In another process, a sharing writer adds "cut" and stops at its
  // commit's write `stopAt` (that write and every later one never happen),
  // then ends without a close: its locks go with it.
  void DieMidCommit(int stopAt) {
    testing::OtherProcess dying(
        [&] {
          StoppingFiles stopping;
          Sharer w(path_, false, &stopping);
          if (!w.opened()) return false;
          stopping.Arm(stopAt);
          const bool failed = w.Add("cut", 99).failed();
          ::_exit(failed ? 0 : 1);
          return false;
        },
        nullptr);
    EXPECT_FALSE(dying.holding());
    EXPECT_TRUE(dying.Finish());
  }
  testing::TempDir dir_;
  std::string path_ = dir_.File("index");
};

TEST_F(ShareTest, TakeKeepsTheCacheOnlyWhileNothingChanged) {
  Fill(3);
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "writer in another process" : "writer in this process");
    Sharer reader(path_, true);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(reader.Find("k1"), 1);
    EXPECT_FALSE(reader.last().changed) << "nothing changed since the open";
    EXPECT_EQ(reader.Find("k2"), 2);
    EXPECT_FALSE(reader.last().changed);
    const std::string key = otherProcess ? "p" : "t";
    AddElsewhere(otherProcess, key.c_str(), 77);
    EXPECT_EQ(reader.Find(key.c_str()), 77) << "a stale cache answered";
    EXPECT_TRUE(reader.last().changed);
    EXPECT_EQ(reader.Find("k1"), 1);
    EXPECT_FALSE(reader.last().changed);
  }
  EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
}

TEST_F(ShareTest, OwnCommitKeepsTheCacheAndOthersSeeIt) {
  Sharer a(path_, false);
  Sharer b(path_, false);
  ASSERT_TRUE(a.opened() && b.opened());
  ASSERT_TRUE(a.Add("x", 1).yes());
  EXPECT_EQ(a.Find("x"), 1);
  EXPECT_FALSE(a.last().changed) << "a store's own commit dropped its cache";
  ASSERT_TRUE(b.Add("y", 2).yes());
  EXPECT_TRUE(b.last().changed);
  EXPECT_EQ(a.Find("y"), 2);
  EXPECT_TRUE(a.last().changed);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(b.Count(), 2u);
}

// A writer stopped at a named write of its commit (its process died there):
// what every later taker reads, and what the file is once a writer took it.
struct CutCase {
  const char* name;
  int keysBefore;  // keys in the index before the cut commit
  int stopAtWrite;
  // The file is left whole, only its header ahead of a block: the verifier
  // and a host that holds the file alone read it as before the commit.
  bool headerOnly;
};

const CutCase kCutCases[] = {
    // One block, no split: the header is written, its block is not.
    {"one-block commit cut after its header", 3, 2, true},
    // A split: the journal is written, one block of three, not the header.
    {"journaled commit cut after its first block", 8, 3, false},
    {"journaled commit cut after its journal", 8, 2, false},
};

TEST_F(ShareTest, CutCommitIsReadAsBeforeAndMendedByAWriter) {
  for (const CutCase& c : kCutCases) {
    for (const bool readerMayWrite : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readerMayWrite ? ", writable reader" : ", read-only"));
      {
        BlockStore s;
        ASSERT_EQ(CreateIndex(s, path_.c_str(), kKeyLength, 0), CreateOutcome::kCreated);
      }
      Fill(c.keysBefore);
      DieMidCommit(c.stopAtWrite);
      if (c.headerOnly) {
        EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
        BlockStore legacy;
        OpenOptions readOnly;
        readOnly.readOnly = true;
        ASSERT_EQ(OpenIndex(legacy, path_.c_str(), readOnly).outcome, OpenOutcome::kOpened);
        EXPECT_EQ(KeyCount(legacy), static_cast<uint32_t>(c.keysBefore));
        CloseIndex(legacy);
      }
      Sharer reader(path_, !readerMayWrite);
      ASSERT_TRUE(reader.opened());
      EXPECT_EQ(reader.Find("cut"), -1) << "half a commit was read";
      for (int i = 0; i < c.keysBefore; ++i)
        EXPECT_EQ(reader.Find(("k" + std::to_string(i)).c_str()), i);
      EXPECT_EQ(reader.Count(), static_cast<uint32_t>(c.keysBefore));
      {
        Sharer writer(path_, false);
        ASSERT_TRUE(writer.opened());
        ASSERT_TRUE(writer.Add("after", 5).yes());
      }
      EXPECT_EQ(reader.Find("after"), 5);
      EXPECT_EQ(reader.Count(), static_cast<uint32_t>(c.keysBefore + 1));
      EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
      EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
    }
  }
}

// The same cuts met by a store already open when the writer died: its take
// reads the file as restored, or restores it.
TEST_F(ShareTest, CutCommitMetByAStoreAlreadyOpen) {
  for (const CutCase& c : kCutCases) {
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? ", reader" : ", writer"));
      {
        BlockStore s;
        ASSERT_EQ(CreateIndex(s, path_.c_str(), kKeyLength, 0), CreateOutcome::kCreated);
      }
      Fill(c.keysBefore);
      Sharer taker(path_, readOnly);
      ASSERT_TRUE(taker.opened());
      EXPECT_EQ(taker.Count(), static_cast<uint32_t>(c.keysBefore));
      DieMidCommit(c.stopAtWrite);
      EXPECT_EQ(taker.Find("cut"), -1) << "half a commit was read";
      EXPECT_EQ(taker.Find("k0"), 0);
      EXPECT_EQ(taker.Count(), static_cast<uint32_t>(c.keysBefore));
      if (!readOnly) {
        ASSERT_TRUE(taker.Add("after", 5).yes());
        EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
        EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
      }
    }
  }
}

// A file changed by other means between two takes of an open store.
struct BehindCase {
  const char* name;
  std::function<void(const std::string& path)> change;
  bool fails;  // the take refuses the file; else it reads the file as it is now
};

TEST_F(ShareTest, FileChangedBehindTheStores) {
  Fill(20);
  const std::vector<uint8_t> sound = ReadBytes(path_);
  const std::string other = dir_.File("other");
  {
    BlockStore s;
    ASSERT_EQ(CreateIndex(s, other.c_str(), 12, 0), CreateOutcome::kCreated);
  }
  const std::vector<uint8_t> otherIndex = ReadBytes(other);
  const BehindCase cases[] = {
      // Cut outside the library, the stamp as it was: the take trusts what
      // the store holds of the state it last validated; a block it must
      // read past the end fails the call. Never another state's answer.
      {"shrunk below its header", [](const std::string& p) { testing::SetFileLength(p, 2048); },
       false},
      {"grown by zero blocks",
       [&](const std::string& p) {
         testing::SetFileLength(p, static_cast<int64_t>(sound.size()) + 4096);
       },
       false},
      {"replaced by an index of another key length",
       [&](const std::string& p) { WriteBytes(p, otherIndex); }, true},
      {"no index any more",
       [&](const std::string& p) { WriteBytes(p, std::vector<uint8_t>(4096, 'z')); }, true},
  };
  for (const BehindCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path_, sound);
    Sharer reader(path_, true);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(reader.Find("k7"), 7);
    c.change(path_);
    const int32_t found = reader.Find("k7");
    if (c.fails) {
      EXPECT_EQ(found, -2) << "a changed file gave an answer";
    } else {
      EXPECT_EQ(found, 7);
      EXPECT_NE(reader.Find("k19"), -1) << "an entry of the validated state was missed";
      EXPECT_NE(reader.Find("k12"), -1) << "an entry of the validated state was missed";
    }
  }
}

// A writer whose commit the readers keep out: after the wait it fails with
// nothing written; a transaction stays open and commits once they are gone.
TEST_F(ShareTest, CommitTheReadersKeepOutWritesNothing) {
  Fill(3);
  Sharer reader(path_, true);
  Sharer writer(path_, false);
  ASSERT_TRUE(reader.opened() && writer.opened());
  ASSERT_TRUE(reader.Take(Hold::kRead).status.ran());
  const std::vector<uint8_t> before = ReadBytes(path_);

  const Status one = writer.Add("busy", 1, 20);
  EXPECT_EQ(one.fault, Fault::kBusy);
  EXPECT_EQ(ReadBytes(path_), before);

  ASSERT_TRUE(writer.Take(Hold::kWrite, 20).status.ran());
  ASSERT_TRUE(BeginTransaction(writer.store()).ran());
  ASSERT_TRUE(btree::AddEntry(writer.tree(), writer.Fit("t1"), 1).yes());
  ASSERT_TRUE(btree::AddEntry(writer.tree(), writer.Fit("t2"), 2).yes());
  EXPECT_EQ(CommitTransaction(writer.store()).fault, Fault::kBusy);
  EXPECT_TRUE(InTransaction(writer.store())) << "the transaction was lost";
  EXPECT_EQ(ReadBytes(path_), before);

  reader.LetGo();
  EXPECT_TRUE(CommitTransaction(writer.store()).ran());
  writer.LetGo();
  EXPECT_EQ(reader.Find("t2"), 2);
  EXPECT_EQ(reader.Find("busy"), -1);
  EXPECT_EQ(reader.Count(), 5u);
  EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
}

// A transaction past its budget writes out its images: from then on it
// keeps the readers out until it ends, and they see all of it or none.
TEST_F(ShareTest, SpilledTransactionKeepsReadersOutUntilItEnds) {
  Fill(3);
  Sharer reader(path_, true);
  ASSERT_TRUE(reader.opened());
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    Sharer writer(path_, false);
    ASSERT_TRUE(writer.opened());
    SetTransactionBudget(writer.store(), 1);
    ASSERT_TRUE(writer.Take(Hold::kWrite).status.ran());
    ASSERT_TRUE(BeginTransaction(writer.store()).ran());
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(
          btree::AddEntry(writer.tree(), writer.Fit(("s" + std::to_string(i)).c_str()), i).yes());
    EXPECT_TRUE(std::filesystem::exists(path_ + "-journal")) << "nothing was spilled";
    EXPECT_EQ(reader.Take(Hold::kRead, 10).status.fault, Fault::kBusy)
        << "a reader saw a transaction part-way";
    if (commit) {
      ASSERT_TRUE(CommitTransaction(writer.store()).ran());
    } else {
      RollBackTransaction(writer.store());
    }
    writer.LetGo();
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
    EXPECT_EQ(reader.Find("s39"), commit ? 39 : -1);
    EXPECT_EQ(reader.Find("s0"), commit ? 0 : -1);
    EXPECT_EQ(reader.Count(), commit ? 43u : 3u);
  }
  EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
}

// A process that ends while it holds the file (a reader, the writer, a
// writer whose transaction spilled and keeps the readers out) leaves no lock
// behind, and what it had not committed is not in the file.
TEST_F(ShareTest, HolderThatEndsLeavesNothingHeld) {
  Fill(3);
  enum class How : uint8_t { kReading, kChanging, kSpilled };
  struct EndCase {
    const char* name;
    How how;
    // While it lives a writer opens beside it and its take meets this;
    // a transaction that spilled keeps even the opens out.
    bool opens;
    Fault writerMeets;
  };
  const EndCase cases[] = {
      {"reader", How::kReading, true, Fault::kNone},
      {"writer", How::kChanging, true, Fault::kBusy},
      {"writer whose transaction spilled", How::kSpilled, false, Fault::kNone},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OtherProcess holder(
        [&] {
          static Sharer* h = nullptr;  // lives until the process ends
          h = new Sharer(path_, c.how == How::kReading);
          if (!h->opened()) return false;
          if (c.how == How::kReading) return h->Take(Hold::kRead).status.ran();
          if (h->Take(Hold::kWrite).status.failed()) return false;
          if (c.how == How::kChanging) return true;
          SetTransactionBudget(h->store(), 1);
          if (BeginTransaction(h->store()).failed()) return false;
          for (int i = 0; i < 20; ++i)
            if (!btree::AddEntry(h->tree(), h->Fit(("d" + std::to_string(i)).c_str()), i).yes())
              return false;
          return true;
        },
        [] { ::_exit(0); });
    ASSERT_TRUE(holder.holding());
    if (c.opens) {
      Sharer writer(path_, false);
      ASSERT_TRUE(writer.opened());
      EXPECT_EQ(writer.Take(Hold::kWrite).status.fault, c.writerMeets);
      writer.LetGo();
    } else {
      btree::TreeState t;
      OpenOptions shared;
      shared.shared = true;
      EXPECT_EQ(btree::OpenIndex(t.store, path_.c_str(), shared).outcome, OpenOutcome::kLocked);
    }
    ASSERT_TRUE(holder.Finish());
    Sharer after(path_, false);
    ASSERT_TRUE(after.opened());
    EXPECT_EQ(after.Take(Hold::kWrite).status.fault, Fault::kNone) << "a lock outlived its holder";
    after.LetGo();
    EXPECT_EQ(after.Find("d0"), -1);
    EXPECT_EQ(after.Count(), 3u);
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
  }
  EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
}

// A tool's reader take on a plain File keeps to the stores' protocol: a
// writer whose turn is pending keeps it out, and its let-go frees the file
// for that writer's commit.
TEST_F(ShareTest, ToolReaderTakeOnAPlainFile) {
  Fill(3);
  File file;
  ASSERT_EQ(platform::FileOpenForSharing(path_.c_str(), false, file), FileStatus::kOk);
  File writer;
  ASSERT_EQ(platform::FileOpenForSharing(path_.c_str(), true, writer), FileStatus::kOk);
  int64_t waited = -1;
  ASSERT_EQ(
      platform::SetShareLock(writer, platform::ShareLock::kPending, platform::LockMode::kExclusive),
      FileStatus::kOk);
  EXPECT_EQ(TakeToRead(file, 5, waited), FileStatus::kLocked);
  EXPECT_GE(waited, 0);
  ASSERT_EQ(
      platform::SetShareLock(writer, platform::ShareLock::kPending, platform::LockMode::kNone),
      FileStatus::kOk);
  ASSERT_EQ(TakeToRead(file, 0, waited), FileStatus::kOk);
  EXPECT_EQ(
      platform::SetShareLock(writer, platform::ShareLock::kShared, platform::LockMode::kExclusive),
      FileStatus::kLocked);
  LetGoToRead(file);
  EXPECT_EQ(
      platform::SetShareLock(writer, platform::ShareLock::kShared, platform::LockMode::kExclusive),
      FileStatus::kOk);
  platform::FileClose(writer);
  platform::FileClose(file);
}

// A host that holds the file alone and changes it zeroes the stamp (and a
// pending record) in its first header write; one that only reads leaves
// every byte.
TEST_F(ShareTest, LegacyWriterZeroesTheStamp) {
  Fill(3);
  const std::vector<uint8_t> stamped = ReadBytes(path_);
  auto stampBytes = [](const std::vector<uint8_t>& f) {
    return std::vector<uint8_t>(f.begin() + kStampSaltOffset, f.begin() + kStampEnd);
  };
  ASSERT_NE(stampBytes(stamped), std::vector<uint8_t>(kStampEnd - kStampSaltOffset, 0));
  {
    btree::TreeState t;
    ASSERT_EQ(btree::OpenIndex(t.store, path_.c_str()).outcome, OpenOutcome::kOpened);
    int32_t record = -1;
    ASSERT_TRUE(btree::FindEntry(t, btree::FitKey(GeometryOf(t.store), "k1"), record).yes());
    CloseIndex(t.store);
  }
  EXPECT_EQ(ReadBytes(path_), stamped) << "a reading host changed the file";
  {
    btree::TreeState t;
    ASSERT_EQ(btree::OpenIndex(t.store, path_.c_str()).outcome, OpenOutcome::kOpened);
    ASSERT_TRUE(btree::AddEntry(t, btree::FitKey(GeometryOf(t.store), "legacy"), 9).yes());
    // The first header write, while still open.
    EXPECT_EQ(stampBytes(ReadBytes(path_)), std::vector<uint8_t>(kStampEnd - kStampSaltOffset, 0));
    CloseIndex(t.store);
  }
  EXPECT_EQ(stampBytes(ReadBytes(path_)), std::vector<uint8_t>(kStampEnd - kStampSaltOffset, 0));
  Sharer reader(path_, true);
  ASSERT_TRUE(reader.opened());
  EXPECT_EQ(reader.Find("legacy"), 9);
  EXPECT_EQ(reader.Count(), 4u);
}

// A read without locks answers from the store's nodes only while the file
// is as the store validated it: after any other holder's commit (one block,
// journaled, growing the file), and after a spilled transaction's
// rollback, it either declines or answers as the locked read does.
TEST_F(ShareTest, UnlockedReadOnlyWhileTheFileIsAsValidated) {
  struct ChangeCase {
    const char* name;
    // Changes the index through a sharing writer of its own.
    std::function<void(Sharer& writer)> change;
    const char* key;  // a key the change adds, or that stays absent
    int32_t record;   // its record after the change; -1: absent
    bool declines;    // the unlocked read declines after the change
  };
  const ChangeCase cases[] = {
      {"one-block commit", [](Sharer& w) { ASSERT_TRUE(w.Add("one", 1).yes()); }, "one", 1, true},
      {"journaled commit that grows the file",
       [](Sharer& w) {
         for (int i = 0; i < 9; ++i)
           ASSERT_TRUE(w.Add(("g" + std::to_string(i)).c_str(), 100 + i).yes());
       },
       "g8", 108, true},
      {"transaction that spilled, rolled back",
       [](Sharer& w) {
         SetTransactionBudget(w.store(), 1);
         ASSERT_TRUE(w.Take(Hold::kWrite).status.ran());
         ASSERT_TRUE(BeginTransaction(w.store()).ran());
         for (int i = 0; i < 40; ++i)
           ASSERT_TRUE(
               btree::AddEntry(w.tree(), w.Fit(("s" + std::to_string(i)).c_str()), i).yes());
         RollBackTransaction(w.store());
         w.LetGo();
       },
       "s39", -1, false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      BlockStore s;
      ASSERT_EQ(CreateIndex(s, path_.c_str(), kKeyLength, 0), CreateOutcome::kCreated);
    }
    Fill(3);
    Sharer reader(path_, true);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(reader.Find("k1"), 1);
    EXPECT_EQ(reader.FindUnlocked("k1"), 1) << "a warm store read with locks";
    EXPECT_EQ(reader.FindUnlocked(c.key), -1);
    {
      Sharer writer(path_, false);
      ASSERT_TRUE(writer.opened());
      c.change(writer);
    }
    const int32_t unlocked = reader.FindUnlocked(c.key);
    if (c.declines) {
      EXPECT_EQ(unlocked, Sharer::kNoUnlockedRead) << "a stale cache answered";
    } else {
      EXPECT_EQ(unlocked, c.record);
    }
    EXPECT_EQ(reader.Find(c.key), c.record);
    EXPECT_EQ(reader.FindUnlocked(c.key), c.record) << "validated again by the locked read";
    EXPECT_EQ(reader.FindUnlocked("k2"), 2);
  }
}

// A read without locks that needs a block the store does not hold reads
// nothing and writes nothing (not even the root of a new index): it stops,
// and the locked read answers.
TEST_F(ShareTest, UnlockedReadOfABlockNotHeldStopsAndTheLockedReadAnswers) {
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "new index, root not written" : "cold cache");
    {
      BlockStore s;
      ASSERT_EQ(CreateIndex(s, path_.c_str(), kKeyLength, 0), CreateOutcome::kCreated);
    }
    if (!empty) Fill(20);
    StoppingFiles watched;
    Sharer reader(path_, false, &watched);
    ASSERT_TRUE(reader.opened());
    const std::vector<uint8_t> before = ReadBytes(path_);
    watched.CountAfresh();
    EXPECT_EQ(reader.FindUnlocked("k7"), Sharer::kMissed);
    EXPECT_EQ(watched.calls().writes, 0);
    EXPECT_EQ(watched.calls().locks, 0);
    EXPECT_EQ(ReadBytes(path_), before);
    EXPECT_EQ(reader.Find("k7"), empty ? -1 : 7);
    EXPECT_EQ(reader.FindUnlocked("k7"), empty ? -1 : 7);
  }
}

// A reader beside a writer frozen in its commit, between the header write
// and a block write: the read without locks declines (the header moved),
// the locked one waits for the commit and times out; neither answers with
// half of it. Once the writer goes on, the whole commit is read.
TEST_F(ShareTest, ReadBesideACommitFrozenPartWay) {
  struct FrozenCase {
    const char* name;
    int keysBefore;
    int freezeAt;  // the commit's write that waits
  };
  const FrozenCase cases[] = {
      {"one-block commit, after its header", 3, 2},
      // journal, mark, then the first block
      {"journaled commit, after its mark", 8, 3},
  };
  for (const FrozenCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      BlockStore s;
      ASSERT_EQ(CreateIndex(s, path_.c_str(), kKeyLength, 0), CreateOutcome::kCreated);
    }
    Fill(c.keysBefore);
    Sharer reader(path_, true);
    ASSERT_TRUE(reader.opened());
    for (int i = 0; i < c.keysBefore; ++i)
      ASSERT_EQ(reader.Find(("k" + std::to_string(i)).c_str()), i);
    StoppingFiles freezing;
    Sharer writer(path_, false, &freezing);
    ASSERT_TRUE(writer.opened());
    freezing.FreezeAt(c.freezeAt);
    std::thread commit([&] { EXPECT_TRUE(writer.Add("half", 42, 60'000).yes()); });
    freezing.WaitUntilFrozen();
    EXPECT_EQ(reader.FindUnlocked("half"), Sharer::kNoUnlockedRead);
    EXPECT_EQ(reader.FindUnlocked("k0"), Sharer::kNoUnlockedRead);
    EXPECT_EQ(reader.Find("half"), -2) << "a locked read got in beside the commit";
    freezing.Thaw();
    commit.join();
    EXPECT_EQ(reader.Find("half"), 42);
    for (int i = 0; i < c.keysBefore; ++i)
      EXPECT_EQ(reader.Find(("k" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(reader.FindUnlocked("half"), 42);
  }
  EXPECT_EQ(testing::VerifierFindings(path_), std::vector<std::string>{});
}

// The next taker's rollback of a journaled commit cut off part-way puts the
// old header back last: stopped after its first write, the file still says
// that a commit is to be undone, and a reader that validated the state
// before (its cache cold) reads it as restored, not the cut commit's blocks.
TEST_F(ShareTest, RollbackStoppedPartWayLeavesTheMarkForTheNextTaker) {
  Fill(8);
  Sharer reader(path_, true);
  ASSERT_TRUE(reader.opened());
  DieMidCommit(4);  // journal, mark, the first block of the split
  {
    // A writer's open mends the file; it stops after one write of the
    // rollback.
    StoppingFiles stopping;
    stopping.Arm(2);
    BlockStore taker;
    OpenOptions options;
    options.shared = true;
    options.files = &stopping;
    EXPECT_EQ(OpenIndex(taker, path_.c_str(), options).outcome, OpenOutcome::kRollbackFailed);
  }
  EXPECT_TRUE(std::filesystem::exists(path_ + "-journal"));
  EXPECT_EQ(reader.Find("cut"), -1) << "half a commit was read";
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(reader.Find(("k" + std::to_string(i)).c_str()), i) << "an entry went missing";
  EXPECT_EQ(reader.Count(), 8u);
}

// What the calls of a warm shared store cost the file system: a read
// without locks nothing; a one-change commit of one block its take of
// kReserved, the writer's locks in one step, the header and the block, and
// one let-go; no read where the header is mapped (else the header's). A
// reader's locked take: its three lock calls and its let-go.
TEST_F(ShareTest, CallsOfAWarmStoreAndWhatTheyAskOfTheFileSystem) {
  Fill(3);
  StoppingFiles watched;
  Sharer store(path_, false, &watched);
  ASSERT_TRUE(store.opened());
  ASSERT_TRUE(store.Add("warm", 1).yes());
  ASSERT_EQ(store.Find("k0"), 0);
  platform::HeaderView probe;
  const bool mapped = platform::MapHeader(IndexFileOf(store.store()), kStampEnd, probe);
  if (mapped) platform::UnmapHeader(IndexFileOf(store.store()), probe);
  const int headerReads = mapped ? 0 : 1;
  struct CallCase {
    const char* name;
    std::function<void()> call;
    StoppingFiles::Calls expected;
  };
  const CallCase cases[] = {
      {"a read without locks",
       [&] { EXPECT_EQ(store.FindUnlocked("k1"), 1); },
       {headerReads, 0, 0}},
      {"a read with locks", [&] { EXPECT_EQ(store.Find("k2"), 2); }, {headerReads, 0, 4}},
      {"a one-block commit", [&] { EXPECT_TRUE(store.Add("one", 2).yes()); }, {headerReads, 2, 3}},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    watched.CountAfresh();
    c.call();
    EXPECT_EQ(watched.calls().reads, c.expected.reads);
    EXPECT_EQ(watched.calls().writes, c.expected.writes);
    EXPECT_EQ(watched.calls().locks, c.expected.locks);
  }
}

// A take after another store's commit of one block (and nothing else since)
// drops only that block: the new entry is read from the file, every other
// node the store held still answers.
TEST_F(ShareTest, TakeAfterAOneBlockCommitDropsOnlyThatBlock) {
  Fill(40);
  Sharer reader(path_, true);
  ASSERT_TRUE(reader.opened());
  auto warm = [&] {
    for (int i = 0; i < 40; ++i) ASSERT_EQ(reader.Find(("k" + std::to_string(i)).c_str()), i);
  };
  warm();
  StoppingFiles watched;
  Sharer writer(path_, false, &watched);
  ASSERT_TRUE(writer.opened());
  // The first add that lands in a leaf with room: its commit writes the
  // header and the leaf only.
  std::string added;
  for (int attempt = 0; attempt < 40 && added.empty(); ++attempt) {
    const std::string key = "n" + std::to_string(attempt);
    watched.CountAfresh();
    ASSERT_TRUE(writer.Add(key.c_str(), 500 + attempt).yes());
    if (watched.calls().writes == 2) {
      added = key;
    } else {
      warm();
    }
  }
  ASSERT_FALSE(added.empty()) << "every add split a leaf";
  EXPECT_EQ(reader.Find(added.c_str()), 500 + std::stoi(added.substr(1)));
  EXPECT_TRUE(reader.last().changed);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(reader.FindUnlocked(("k" + std::to_string(i)).c_str()), i)
        << "a node the commit did not write was dropped";
  EXPECT_EQ(reader.Count(), 41u + static_cast<uint32_t>(std::stoi(added.substr(1))));
}

}  // namespace
}  // namespace karvo::storage
