// Handles opened with KARVO_OPEN_SHARED in several processes over one file:
// each call holds the file only while it runs, read transactions see one
// state, a waiting writer keeps new readers out, a wait that runs out says
// so, cursors go on across other processes' changes by their key and
// record, a killed holder leaves no lock, a forked child's copy holds
// nothing, and a holder without sharing and a shared one refuse each other.
//
// The other processes are peers: forked children that run one command at a
// time, read from a pipe, and answer each on another, so that a test steps
// them exactly. Nothing here depends on how long anything takes: a wait
// that must run out is given a few milliseconds, one that must not is
// given minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "platform/file.h"
#include "storage/format.h"
#include "support/test_support.h"

namespace {

using karvo::btree::VerifyIndexFile;
using karvo::testing::TempDir;

constexpr int kKeyLength = 8;
constexpr int kShort = 20;      // ms: a wait that is meant to run out
constexpr int kLong = 120'000;  // ms: a wait that is meant to be served

// Every entry as (key, record), the key's trailing blanks taken off.
using Entry = std::pair<std::string, int32_t>;
using Entries = std::vector<Entry>;

std::string Trimmed(const char* bytes, size_t length) {
  std::string key(bytes, length);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

// ---- the peer: a child that runs commands on handles of its own ----------
//
// Commands, one line each, answered with one line that starts with the
// status: "open FLAGS WAIT", "close", "add KEY RECORD", "del KEY RECORD",
// "find KEY" (status record), "count" (status entries), "begin", "read",
// "commit", "rollback", "budget BYTES", "walk" (status then key:record ...),
// "detail" (0 then the words), "fill FROM N" (adds "fFROM" to
// "fFROM+N-1", answering once), "spin" (adds and deletes for ever,
// answering nothing: to be killed).
class Peer {
 public:
  explicit Peer(std::string path) : path_(std::move(path)) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A peer never outlives the test that stepped it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(in[1]);
      ::close(out[0]);
      Serve(in[0], out[1]);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::close(to_);
      ::close(from_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  }
  std::string Reply() {
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Reply();
  }
  // The status the command came to.
  int Status(const std::string& line) { return std::atoi(Ask(line).c_str()); }
  // The second field of the answer (a record, a count).
  long long Value(const std::string& line) {
    std::istringstream answer(Ask(line));
    long long status = 0, value = -1;
    answer >> status >> value;
    return status == KARVO_OK ? value : -1;
  }
  Entries Walk() {
    std::istringstream answer(Ask("walk"));
    int status = 0;
    answer >> status;
    EXPECT_EQ(status, KARVO_OK);
    Entries out;
    std::string item;
    while (answer >> item) {
      const size_t colon = item.rfind(':');
      out.emplace_back(item.substr(0, colon), std::atoi(item.c_str() + colon + 1));
    }
    return out;
  }
  // Killed at once, whatever it is doing.
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(to_);
    ::close(from_);
    pid_ = -1;
  }

 private:
  [[noreturn]] void Serve(int in, int out) {
    KarvoIndex* ix = nullptr;
    std::string line;
    char c = 0;
    for (;;) {
      line.clear();
      ssize_t got = 0;
      while ((got = ::read(in, &c, 1)) == 1 && c != '\n') line += c;
      if (got != 1) ::_exit(0);
      const std::string answer = Run(ix, line);
      const std::string text = answer + "\n";
      if (::write(out, text.data(), text.size()) < 0) ::_exit(0);
    }
  }

  std::string Run(KarvoIndex*& ix, const std::string& line) {
    std::istringstream words(line);
    std::string command, key;
    words >> command;
    const auto said = [](int status, long long value = 0) {
      return std::to_string(status) + " " + std::to_string(value);
    };
    if (command == "open") {
      unsigned flags = 0;
      int wait = 0;
      words >> flags >> wait;
      return said(karvo_open(path_.c_str(), flags, wait, &ix));
    }
    if (command == "close") return said(karvo_close(ix));
    if (command == "add" || command == "del") {
      int32_t record = 0;
      words >> key >> record;
      return said(command == "add" ? karvo_add(ix, key.data(), key.size(), record)
                                   : karvo_delete(ix, key.data(), key.size(), record));
    }
    if (command == "find") {
      words >> key;
      int32_t record = -1;
      const KarvoStatus status = karvo_find(ix, key.data(), key.size(), &record);
      return said(status, record);
    }
    if (command == "count") {
      int64_t entries = -1;
      const KarvoStatus status = karvo_info(ix, nullptr, nullptr, &entries);
      return said(status, entries);
    }
    if (command == "begin") return said(karvo_begin(ix));
    if (command == "read") return said(karvo_begin_read(ix));
    if (command == "commit") return said(karvo_commit(ix));
    if (command == "rollback") return said(karvo_rollback(ix));
    if (command == "budget") {
      size_t bytes = 0;
      words >> bytes;
      return said(karvo_set_transaction_budget(ix, bytes));
    }
    if (command == "detail") return "0 " + std::string(karvo_error_detail(ix));
    if (command == "walk") {
      KarvoCursor* cursor = nullptr;
      if (const KarvoStatus opened = karvo_cursor_open(ix, &cursor); opened != KARVO_OK)
        return said(opened);
      std::string text;
      char bytes[kKeyLength];
      int32_t record = 0;
      KarvoStatus status;
      while ((status = karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0)) == KARVO_OK) {
        karvo_cursor_entry(cursor, bytes, sizeof bytes, &record);
        text += " " + Trimmed(bytes, sizeof bytes) + ":" + std::to_string(record);
      }
      karvo_cursor_close(cursor);
      return std::to_string(status == KARVO_NOT_FOUND ? KARVO_OK : status) + text;
    }
    if (command == "fill") {
      int from = 0, n = 0;
      words >> from >> n;
      for (int i = from; i < from + n; ++i) {
        const std::string k = "f" + std::to_string(i);
        if (const KarvoStatus added = karvo_add(ix, k.data(), k.size(), i); added != KARVO_OK)
          return said(added, i);
      }
      return said(KARVO_OK);
    }
    if (command == "spin") {
      for (int32_t i = 0;; ++i) {
        const std::string k = "s" + std::to_string(i % 500);
        karvo_add(ix, k.data(), k.size(), i);
        if (i % 3 == 2) karvo_delete(ix, k.data(), k.size(), i - 1);
      }
    }
    return said(KARVO_ERR_BAD_ARGUMENT);
  }

  std::string path_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// ---- cursors ----------------------------------------------------------------

struct CursorEntry {
  KarvoStatus status;
  Entry entry;
};

CursorEntry Moved(KarvoCursor* c, KarvoMove move) {
  const KarvoStatus status = karvo_cursor_move(c, move, nullptr, 0);
  char bytes[kKeyLength];
  int32_t record = -1;
  if (status != KARVO_OK) return {status, {}};
  EXPECT_EQ(karvo_cursor_entry(c, bytes, sizeof bytes, &record), KARVO_OK);
  return {status, {Trimmed(bytes, sizeof bytes), record}};
}

// The cursor's entry, reached by a SEEK_GE and NEXTs from the first entry
// with the key.
void PlaceOn(KarvoCursor* c, const Entry& at) {
  ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_SEEK_GE, at.first.data(), at.first.size()), KARVO_OK);
  for (int i = 0; i < 100; ++i) {
    char bytes[kKeyLength];
    int32_t record = -1;
    ASSERT_EQ(karvo_cursor_entry(c, bytes, sizeof bytes, &record), KARVO_OK);
    if (Trimmed(bytes, sizeof bytes) == at.first && record == at.second) return;
    ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK);
  }
  FAIL() << "no entry " << at.first << ":" << at.second;
}

// ---- the test's own handles ------------------------------------------------

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("shared.idx");
    ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
  }

  KarvoIndex* Opened(unsigned flags = KARVO_OPEN_SHARED, int wait = kLong) {
    KarvoIndex* ix = nullptr;
    EXPECT_EQ(karvo_open(path_.c_str(), flags, wait, &ix), KARVO_OK);
    return ix;
  }

  static KarvoStatus Add(KarvoIndex* ix, const std::string& key, int32_t record) {
    return karvo_add(ix, key.data(), key.size(), record);
  }
  static KarvoStatus Delete(KarvoIndex* ix, const std::string& key, int32_t record) {
    return karvo_delete(ix, key.data(), key.size(), record);
  }
  static int32_t Found(KarvoIndex* ix, const std::string& key) {
    int32_t record = -1;
    const KarvoStatus status = karvo_find(ix, key.data(), key.size(), &record);
    return status == KARVO_OK ? record : -static_cast<int32_t>(status) - 100;
  }
  static int64_t Count(KarvoIndex* ix) {
    int64_t entries = -1;
    EXPECT_EQ(karvo_info(ix, nullptr, nullptr, &entries), KARVO_OK);
    return entries;
  }

  // The file once every handle let go of it: a sound index.
  void ExpectSound() {
    const auto report = VerifyIndexFile(path_);
    EXPECT_TRUE(report.findings.empty()) << report.findings.front();
  }

  TempDir dir_;
  std::string path_;
};

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%03d", i);
  return text;
}

// Read transactions and the detail words on every kind of handle, shared or
// not, in one process.
TEST_F(SharingTest, AReadTransactionRefusesChangesOnEveryKindOfHandle) {
  KarvoIndex* seed = Opened(0);
  ASSERT_EQ(Add(seed, "a", 1), KARVO_OK);
  ASSERT_EQ(Add(seed, "b", 2), KARVO_OK);
  ASSERT_EQ(karvo_close(seed), KARVO_OK);
  const std::vector<unsigned> kinds = {
      0u,
      KARVO_OPEN_READ_ONLY,
      KARVO_OPEN_SHARED,
      KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY,
      KARVO_OPEN_SHARED | KARVO_OPEN_DURABLE,
      KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY | KARVO_OPEN_DURABLE,
  };
  for (const unsigned flags : kinds) {
    SCOPED_TRACE(flags);
    KarvoIndex* ix = Opened(flags, 0);
    const KarvoStatus refusal =
        (flags & KARVO_OPEN_READ_ONLY) != 0 ? KARVO_ERR_READ_ONLY : KARVO_ERR_READ_TRANSACTION;
    KarvoCursor* c = nullptr;
    ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
    ASSERT_EQ(karvo_begin_read(ix), KARVO_OK);
    EXPECT_EQ(karvo_begin_read(ix), KARVO_ERR_IN_TRANSACTION);
    EXPECT_EQ(karvo_begin(ix), KARVO_ERR_IN_TRANSACTION);
    EXPECT_EQ(Add(ix, "c", 3), refusal);
    EXPECT_EQ(Delete(ix, "a", 1), refusal);
    ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_OK);
    EXPECT_EQ(karvo_cursor_delete(c), refusal);
    EXPECT_EQ(Found(ix, "a"), 1);
    EXPECT_EQ(Count(ix), 2);
    EXPECT_STREQ(karvo_error_detail(ix), "");
    EXPECT_EQ(karvo_commit(ix), KARVO_OK);
    EXPECT_EQ(karvo_commit(ix), KARVO_ERR_NO_TRANSACTION);
    EXPECT_EQ(Moved(c, KARVO_MOVE_NEXT).entry, (Entry{"b", 2})) << "the cursor kept its place";
    ASSERT_EQ(karvo_begin_read(ix), KARVO_OK);
    EXPECT_EQ(karvo_rollback(ix), KARVO_OK);
    EXPECT_EQ(karvo_rollback(ix), KARVO_ERR_NO_TRANSACTION);
    // A write transaction refuses a read one inside it.
    ASSERT_EQ(karvo_begin(ix), KARVO_OK);
    EXPECT_EQ(karvo_begin_read(ix), KARVO_ERR_IN_TRANSACTION);
    EXPECT_EQ(karvo_rollback(ix), KARVO_OK);
    // A close ends a read transaction without a word.
    ASSERT_EQ(karvo_begin_read(ix), KARVO_OK);
    ASSERT_EQ(karvo_cursor_close(c), KARVO_OK);
    EXPECT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(karvo_begin_read(ix), KARVO_ERR_BAD_HANDLE);
    EXPECT_STREQ(karvo_error_detail(ix), "");
  }
  KarvoIndex* ix = Opened(0);
  EXPECT_EQ(Count(ix), 2);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ExpectSound();
}

TEST_F(SharingTest, AnOpenThatWaitedInVainSaysSoForTheThread) {
  KarvoIndex* holder = Opened(0);
  KarvoIndex* ix = nullptr;
  EXPECT_EQ(karvo_open(path_.c_str(), 0, kShort, &ix), KARVO_ERR_LOCKED);
  const std::string detail = karvo_error_detail(nullptr);
  EXPECT_EQ(detail.rfind("waited ", 0), 0u) << detail;
  EXPECT_NE(detail.find("another holder of the file"), std::string::npos) << detail;
  EXPECT_EQ(karvo_close(holder), KARVO_OK);
  ix = Opened(KARVO_OPEN_SHARED, kShort);
  EXPECT_STREQ(karvo_error_detail(nullptr), "");
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_STRNE(karvo_status_message(KARVO_ERR_READ_TRANSACTION), "unknown status");
}

TEST_F(SharingTest, EachProcessReadsWhatTheOtherCommittedBetweenCalls) {
  KarvoIndex* ix = Opened();
  Peer reader(path_);
  Peer writer(path_);
  // The reader stays open for the whole test and never blocks the writes.
  ASSERT_EQ(
      reader.Status("open " + std::to_string(KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY) + " 0"),
      KARVO_OK);
  ASSERT_EQ(writer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Add(ix, Key(i), i), KARVO_OK);
    EXPECT_EQ(reader.Value("find " + Key(i)), i);
    ASSERT_EQ(writer.Status("add w" + std::to_string(i) + " " + std::to_string(1000 + i)),
              KARVO_OK);
    EXPECT_EQ(Found(ix, "w" + std::to_string(i)), 1000 + i);
    EXPECT_EQ(reader.Value("count"), 2 * (i + 1));
  }
  ASSERT_EQ(writer.Status("del k007 7"), KARVO_OK);
  EXPECT_EQ(Found(ix, Key(7)), -static_cast<int32_t>(KARVO_NOT_FOUND) - 100);
  EXPECT_EQ(Count(ix), 79);
  // The reader's changes are refused as any read-only handle's.
  EXPECT_EQ(reader.Status("add x 1"), KARVO_ERR_READ_ONLY);
  EXPECT_EQ(reader.Status("close"), KARVO_OK);
  EXPECT_EQ(writer.Status("close"), KARVO_OK);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ExpectSound();
}

// What another process's call may do while a peer holds the file one way,
// and what a wait that runs out says.
TEST_F(SharingTest, WhatEachHoldKeepsOutAndWhatTheWaitSays) {
  struct Case {
    const char* name;
    std::vector<const char*> peerHolds;  // commands that leave the peer holding the file
    KarvoStatus find, add, begin, beginRead;
    const char* addWaitedFor;  // in the add's detail when it gives LOCKED
  };
  const std::vector<Case> cases = {
      {"a read transaction", {"read"}, KARVO_OK, KARVO_ERR_LOCKED, KARVO_OK, KARVO_OK, "reads"},
      {"a transaction with changes in memory",
       {"begin", "add m 1"},
       KARVO_OK,
       KARVO_ERR_LOCKED,
       KARVO_ERR_LOCKED,
       KARVO_OK,
       "change or transaction"},
      {"a transaction that wrote part of itself out",
       {"budget 1024", "begin", "fill 0 300"},
       KARVO_ERR_LOCKED,
       KARVO_ERR_LOCKED,
       KARVO_ERR_LOCKED,
       KARVO_ERR_LOCKED,
       "change or transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KarvoIndex* seed = Opened();
    ASSERT_EQ(Add(seed, "a", 1), KARVO_OK);
    ASSERT_EQ(karvo_close(seed), KARVO_OK);
    // Both open first: a writer's open holds the file alone for its checks.
    KarvoIndex* ix = Opened(KARVO_OPEN_SHARED, kShort);
    Peer peer(path_);
    ASSERT_EQ(peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
    for (const char* command : c.peerHolds) ASSERT_EQ(peer.Status(command), KARVO_OK) << command;
    int32_t record = -1;
    EXPECT_EQ(karvo_find(ix, "a", 1, &record), c.find);
    if (c.find == KARVO_OK) {
      EXPECT_EQ(record, 1) << "the state before the peer's changes";
    }
    const KarvoStatus added = Add(ix, "b", 2);
    EXPECT_EQ(added, c.add);
    if (added == KARVO_ERR_LOCKED) {
      const std::string detail = karvo_error_detail(ix);
      EXPECT_EQ(detail.rfind("waited ", 0), 0u) << detail;
      EXPECT_NE(detail.find(c.addWaitedFor), std::string::npos) << detail;
    }
    const KarvoStatus begun = karvo_begin(ix);
    EXPECT_EQ(begun, c.begin);
    if (begun == KARVO_OK) {
      EXPECT_EQ(karvo_rollback(ix), KARVO_OK);
    } else {
      EXPECT_EQ(karvo_commit(ix), KARVO_ERR_NO_TRANSACTION) << "no transaction was begun";
    }
    const KarvoStatus reading = karvo_begin_read(ix);
    EXPECT_EQ(reading, c.beginRead);
    if (reading == KARVO_OK) {
      EXPECT_EQ(karvo_commit(ix), KARVO_OK);
    }
    // Once the peer let go, everything goes through, and the detail is gone.
    ASSERT_EQ(peer.Status("rollback"), KARVO_OK);
    EXPECT_EQ(Add(ix, "b", 2), KARVO_OK);
    EXPECT_STREQ(karvo_error_detail(ix), "");
    EXPECT_EQ(Found(ix, "m"), -static_cast<int32_t>(KARVO_NOT_FOUND) - 100);
    EXPECT_EQ(Count(ix), 2);
    EXPECT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(peer.Status("close"), KARVO_OK);
    ExpectSound();
    ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
  }
}

TEST_F(SharingTest, AReadTransactionSeesOneStateAndACommitWaitsForIt) {
  KarvoIndex* ix = Opened(KARVO_OPEN_SHARED, kShort);
  ASSERT_EQ(Add(ix, "a", 1), KARVO_OK);
  Peer reader(path_);
  ASSERT_EQ(reader.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
  ASSERT_EQ(reader.Status("read"), KARVO_OK);
  const Entries before = reader.Walk();
  ASSERT_EQ(before, (Entries{{"a", 1}}));
  // The writer stages a transaction beside the reader; its commit cannot
  // get the reader out and leaves it open, whole.
  ASSERT_EQ(karvo_begin(ix), KARVO_OK);
  ASSERT_EQ(Add(ix, "b", 2), KARVO_OK);
  ASSERT_EQ(Delete(ix, "a", 1), KARVO_OK);
  EXPECT_EQ(karvo_commit(ix), KARVO_ERR_LOCKED);
  EXPECT_NE(std::string(karvo_error_detail(ix)).find("transaction is open"), std::string::npos)
      << karvo_error_detail(ix);
  EXPECT_EQ(reader.Walk(), before);
  EXPECT_EQ(reader.Status("add c 3"), KARVO_ERR_READ_TRANSACTION);
  EXPECT_EQ(Found(ix, "b"), 2) << "the transaction still sees its own changes";
  EXPECT_EQ(reader.Status("commit"), KARVO_OK);
  EXPECT_EQ(karvo_commit(ix), KARVO_OK);
  EXPECT_EQ(reader.Walk(), (Entries{{"b", 2}}));
  EXPECT_EQ(reader.Value("count"), 1);
  EXPECT_EQ(reader.Status("close"), KARVO_OK);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ExpectSound();
}

// A writer that waits for the readers holds its turn: a reader that comes
// after it waits behind it, and the writer gets the file once the readers in
// flight are done.
TEST_F(SharingTest, AWaitingWriterKeepsNewReadersOutAndGetsItsTurn) {
  KarvoIndex* ix = Opened(KARVO_OPEN_SHARED, 0);
  Peer longReader(path_);
  Peer writer(path_);
  ASSERT_EQ(longReader.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
  ASSERT_EQ(
      writer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " " + std::to_string(kLong)),
      KARVO_OK);
  ASSERT_EQ(longReader.Status("read"), KARVO_OK);
  writer.Send("add w 9");  // waits for the long reader
  // Until the writer pends, a new read may still start; once it pends, none.
  bool keptOut = false;
  for (int tries = 0; tries < 100'000 && !keptOut; ++tries) {
    const KarvoStatus reading = karvo_begin_read(ix);
    if (reading == KARVO_OK) {
      ASSERT_EQ(karvo_commit(ix), KARVO_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ASSERT_EQ(reading, KARVO_ERR_LOCKED);
    keptOut = true;
    EXPECT_NE(std::string(karvo_error_detail(ix)).find("commit"), std::string::npos)
        << karvo_error_detail(ix);
  }
  ASSERT_TRUE(keptOut) << "the writer never took its turn";
  EXPECT_EQ(longReader.Walk(), Entries{}) << "the reader in flight goes on";
  EXPECT_EQ(longReader.Status("commit"), KARVO_OK);
  EXPECT_EQ(std::atoi(writer.Reply().c_str()), KARVO_OK);
  EXPECT_EQ(Found(ix, "w"), 9);
  EXPECT_EQ(longReader.Value("find w"), 9);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(writer.Status("close"), KARVO_OK);
  EXPECT_EQ(longReader.Status("close"), KARVO_OK);
  ExpectSound();
}

// ---- cursors across another process's changes -----------------------------

TEST_F(SharingTest, ACursorFindsItsPlaceAgainFromItsKeyAndRecord) {
  // Entries in the order of the adds among equal keys.
  const Entries start = {{"a", 1}, {"b", 1}, {"b", 2}, {"b", 1}, {"c", 1}};
  struct Case {
    const char* name;
    Entry on;
    int onCopy;  // which of identical pairs (0: the first)
    std::vector<std::string> peer;
    Entry next, previous;  // {"", 0}: KARVO_NOT_FOUND
  };
  const std::vector<Case> cases = {
      {"a change elsewhere", {"b", 2}, 0, {"add z 1"}, {"b", 1}, {"b", 1}},
      {"its entry deleted: from the key again", {"b", 2}, 0, {"del b 2"}, {"b", 1}, {"b", 1}},
      {"an entry added after it among equal keys", {"b", 2}, 0, {"add b 7"}, {"b", 1}, {"b", 1}},
      {"the last of the key deleted", {"c", 1}, 0, {"del c 1"}, {"", 0}, {"b", 1}},
      {"the first deleted", {"a", 1}, 0, {"del a 1"}, {"b", 1}, {"", 0}},
      {"the second of an identical pair: from the first going on, the last going back",
       {"b", 1},
       1,
       {"add z 1"},
       {"b", 2},
       {"b", 2}},
      {"every entry with its key gone",
       {"b", 2},
       0,
       {"del b 1", "del b 2", "del b 1"},
       {"c", 1},
       {"a", 1}},
      {"the index emptied",
       {"b", 2},
       0,
       {"del a 1", "del b 1", "del b 2", "del b 1", "del c 1"},
       {"", 0},
       {"", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "NEXT" : "PREVIOUS");
      ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
      KarvoIndex* ix = Opened();
      for (const auto& [key, record] : start) ASSERT_EQ(Add(ix, key, record), KARVO_OK);
      KarvoCursor* cursor = nullptr;
      ASSERT_EQ(karvo_cursor_open(ix, &cursor), KARVO_OK);
      PlaceOn(cursor, c.on);
      for (int copy = 0; copy < c.onCopy; ++copy) {
        ASSERT_EQ(karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK);
        ASSERT_EQ(karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0), KARVO_OK);
      }
      {
        Peer peer(path_);
        ASSERT_EQ(peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
        for (const std::string& command : c.peer) ASSERT_EQ(peer.Status(command), KARVO_OK);
        ASSERT_EQ(peer.Status("close"), KARVO_OK);
      }
      const Entry& want = forward ? c.next : c.previous;
      const CursorEntry got = Moved(cursor, forward ? KARVO_MOVE_NEXT : KARVO_MOVE_PREVIOUS);
      if (want.first.empty()) {
        EXPECT_EQ(got.status, KARVO_NOT_FOUND);
      } else {
        EXPECT_EQ(got.status, KARVO_OK);
        EXPECT_EQ(got.entry, want);
      }
      ASSERT_EQ(karvo_cursor_close(cursor), KARVO_OK);
      ASSERT_EQ(karvo_close(ix), KARVO_OK);
      ExpectSound();
    }
  }
}

TEST_F(SharingTest, ACursorDeleteAfterAnotherProcessChangedTheIndex) {
  KarvoIndex* ix = Opened();
  for (const auto& [key, record] : Entries{{"a", 1}, {"b", 1}, {"b", 2}, {"c", 1}})
    ASSERT_EQ(Add(ix, key, record), KARVO_OK);
  KarvoCursor* onB2 = nullptr;
  KarvoCursor* onC = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &onB2), KARVO_OK);
  ASSERT_EQ(karvo_cursor_open(ix, &onC), KARVO_OK);
  PlaceOn(onB2, {"b", 2});
  PlaceOn(onC, {"c", 1});
  Peer peer(path_);
  ASSERT_EQ(peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
  ASSERT_EQ(peer.Status("add b 3"), KARVO_OK);
  ASSERT_EQ(peer.Status("del c 1"), KARVO_OK);
  // Its own entry gone: nothing deleted, the cursor as it was.
  EXPECT_EQ(karvo_cursor_delete(onC), KARVO_NOT_FOUND);
  // Exactly b:2, found again among the b's, then the walk goes on after it.
  EXPECT_EQ(karvo_cursor_delete(onB2), KARVO_OK);
  EXPECT_EQ(peer.Walk(), (Entries{{"a", 1}, {"b", 1}, {"b", 3}}));
  EXPECT_EQ(Moved(onB2, KARVO_MOVE_NEXT).entry, (Entry{"b", 3}));
  EXPECT_EQ(Moved(onC, KARVO_MOVE_PREVIOUS).entry, (Entry{"b", 3}));
  EXPECT_EQ(peer.Status("close"), KARVO_OK);
  karvo_cursor_close(onB2);
  karvo_cursor_close(onC);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ExpectSound();
}

// A walk in each direction while another process adds and deletes between
// its steps: the keys never go back, every entry that stayed from before
// the walk to its end is met, and an entry is met twice only with a key the
// walk stood on when the other process changed the index.
TEST_F(SharingTest, AWalkAcrossAnotherProcessesChangesMissesNothingThatStayed) {
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
    std::mt19937 random(forward ? 27 : 72);
    KarvoIndex* ix = Opened();
    std::multiset<Entry> present;
    for (int i = 0; i < 300; ++i) {
      const Entry e{Key(static_cast<int>(random() % 60)), static_cast<int32_t>(random() % 5)};
      ASSERT_EQ(Add(ix, e.first, e.second), KARVO_OK);
      present.insert(e);
    }
    std::multiset<Entry> stayed = present;
    Peer peer(path_);
    ASSERT_EQ(peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
    KarvoCursor* cursor = nullptr;
    ASSERT_EQ(karvo_cursor_open(ix, &cursor), KARVO_OK);
    std::vector<Entry> met;
    std::set<std::string> keysAtChanges;
    std::map<std::string, int> everAdded;
    for (const Entry& e : present) ++everAdded[e.first];
    for (;;) {
      const CursorEntry step = Moved(cursor, forward ? KARVO_MOVE_NEXT : KARVO_MOVE_PREVIOUS);
      if (step.status == KARVO_NOT_FOUND) break;
      ASSERT_EQ(step.status, KARVO_OK);
      if (!met.empty()) {
        ASSERT_TRUE(forward ? met.back().first <= step.entry.first
                            : met.back().first >= step.entry.first)
            << met.back().first << " then " << step.entry.first;
      }
      met.push_back(step.entry);
      if (random() % 3 != 0) continue;
      keysAtChanges.insert(step.entry.first);
      for (int n = static_cast<int>(random() % 4); n > 0; --n) {
        const Entry e{Key(static_cast<int>(random() % 60)), static_cast<int32_t>(random() % 5)};
        if (random() % 2 == 0) {
          ASSERT_EQ(peer.Status("add " + e.first + " " + std::to_string(e.second)), KARVO_OK);
          present.insert(e);
          ++everAdded[e.first];
        } else if (const auto at = present.find(e); at != present.end()) {
          ASSERT_EQ(peer.Status("del " + e.first + " " + std::to_string(e.second)), KARVO_OK);
          present.erase(at);
          if (const auto kept = stayed.find(e); kept != stayed.end()) stayed.erase(kept);
        }
      }
    }
    std::multiset<Entry> seen(met.begin(), met.end());
    for (const Entry& e : std::set<Entry>(stayed.begin(), stayed.end()))
      EXPECT_GE(seen.count(e), stayed.count(e)) << "missed " << e.first << ":" << e.second;
    std::map<std::string, int> metByKey;
    for (const Entry& e : met) ++metByKey[e.first];
    for (const auto& [key, times] : metByKey)
      if (keysAtChanges.count(key) == 0) {
        EXPECT_LE(times, everAdded[key]) << "met again " << key << ", never stood on at a change";
      }
    ASSERT_EQ(karvo_cursor_close(cursor), KARVO_OK);
    EXPECT_EQ(peer.Status("close"), KARVO_OK);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    ExpectSound();
  }
}

// ---- holders that die, forks, holders without sharing ------------------------

// A peer killed while it holds the file leaves nothing held, and the next
// taker finds the index as the peer's last commit left it.
TEST_F(SharingTest, AKilledHolderLeavesNoLockAndTheNextTakerMendsTheFile) {
  struct Case {
    const char* name;
    std::vector<const char*> holds;  // answered commands, then killed
    bool spins;                      // or killed at some moment of its work
  };
  const std::vector<Case> cases = {
      {"between calls", {}, false},
      {"in a read transaction", {"read"}, false},
      {"in a transaction with changes in memory", {"begin", "add t 1", "add u 2"}, false},
      {"in a transaction that wrote part of itself out",
       {"budget 1024", "begin", "fill 0 300"},
       false},
      {"in its calls and commits", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < (c.spins ? 20 : 1); ++round) {
      ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 0), KARVO_OK);
      KarvoIndex* ix = Opened(KARVO_OPEN_SHARED, kLong);
      for (int i = 0; i < 50; ++i) ASSERT_EQ(Add(ix, Key(i), i), KARVO_OK);
      Peer peer(path_);
      ASSERT_EQ(peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
      for (const char* command : c.holds) ASSERT_EQ(peer.Status(command), KARVO_OK) << command;
      if (c.spins) {
        peer.Send("spin");
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round * 3));
      }
      peer.Kill();
      // Every kind of take goes through at once.
      KarvoIndex* next = Opened(KARVO_OPEN_SHARED, 0);
      ASSERT_EQ(karvo_begin_read(next), KARVO_OK);
      ASSERT_EQ(karvo_commit(next), KARVO_OK);
      ASSERT_EQ(karvo_begin(next), KARVO_OK);
      ASSERT_EQ(Add(next, "after", 1), KARVO_OK);
      ASSERT_EQ(karvo_commit(next), KARVO_OK);
      for (int i = 0; i < 50; ++i) EXPECT_EQ(Found(ix, Key(i)), i);
      EXPECT_EQ(Found(ix, "after"), 1);
      if (!c.spins) {
        EXPECT_EQ(Found(ix, "t"), -static_cast<int32_t>(KARVO_NOT_FOUND) - 100);
        EXPECT_EQ(Found(ix, "f0"), -static_cast<int32_t>(KARVO_NOT_FOUND) - 100);
        EXPECT_EQ(Count(ix), 51);
      }
      EXPECT_EQ(karvo_close(next), KARVO_OK);
      EXPECT_EQ(karvo_close(ix), KARVO_OK);
      ExpectSound();
    }
  }
}

// A forked child's copies of shared handles refuse every call and let go of
// nothing of the parent's: the parent's transaction still keeps other
// writers out, its read transaction other commits.
TEST_F(SharingTest, AForkedChildsCopyHoldsAndLetsGoOfNothing) {
  struct Case {
    const char* name;
    KarvoStatus (*begin)(KarvoIndex*);
    const char* keptOut;  // what a peer cannot do while the parent holds on
  };
  const std::vector<Case> cases = {
      {"a transaction", karvo_begin, "begin"},
      {"a read transaction", karvo_begin_read, "add p 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KarvoIndex* ix = Opened();
    Peer peer(path_);
    ASSERT_EQ(
        peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " " + std::to_string(kShort)),
        KARVO_OK);
    ASSERT_EQ(c.begin(ix), KARVO_OK);
    const pid_t child = ::fork();
    if (child == 0) {
      int32_t record = 0;
      const bool refused =
          karvo_find(ix, "a", 1, &record) == KARVO_ERR_BAD_HANDLE &&
          karvo_add(ix, "a", 1, 1) == KARVO_ERR_BAD_HANDLE &&
          karvo_commit(ix) == KARVO_ERR_BAD_HANDLE && karvo_rollback(ix) == KARVO_ERR_BAD_HANDLE &&
          karvo_begin_read(ix) == KARVO_ERR_BAD_HANDLE && karvo_close(ix) == KARVO_OK;
      ::_exit(refused ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(peer.Status(c.keptOut), KARVO_ERR_LOCKED);
    EXPECT_EQ(karvo_commit(ix), KARVO_OK);
    EXPECT_EQ(peer.Status(c.keptOut), KARVO_OK);
    peer.Status("rollback");
    EXPECT_EQ(peer.Status("close"), KARVO_OK);
    EXPECT_EQ(karvo_close(ix), KARVO_OK);
  }
}

// A handle without sharing (or the thirteen exports) and a shared one
// refuse each other, whichever came first.
TEST_F(SharingTest, AHolderWithoutSharingAndASharedOneRefuseEachOther) {
  const std::vector<std::pair<const char*, unsigned>> holders = {
      {"a writer", 0u},
      {"a reader", KARVO_OPEN_READ_ONLY},
  };
  const std::vector<unsigned> shared = {KARVO_OPEN_SHARED,
                                        KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY};
  for (const auto& [name, flags] : holders) {
    for (const unsigned sharedFlags : shared) {
      SCOPED_TRACE(std::string(name) + " and shared flags " + std::to_string(sharedFlags));
      Peer peer(path_);
      // The holder without sharing first.
      ASSERT_EQ(peer.Status("open " + std::to_string(flags) + " 0"), KARVO_OK);
      KarvoIndex* ix = nullptr;
      EXPECT_EQ(karvo_open(path_.c_str(), sharedFlags, 0, &ix), KARVO_ERR_LOCKED);
      ASSERT_EQ(peer.Status("close"), KARVO_OK);
      // The shared one first.
      ix = Opened(sharedFlags, 0);
      EXPECT_EQ(peer.Status("open " + std::to_string(flags) + " 0"), KARVO_ERR_LOCKED);
      EXPECT_EQ(karvo_close(ix), KARVO_OK);
    }
  }
  // The thirteen exports of another process.
  Peer peer(path_);
  ASSERT_EQ(peer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(BTOPENINDEX(path_.c_str()) == KARVO_FALSE ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "BTOPENINDEX was let in";
  EXPECT_EQ(peer.Status("close"), KARVO_OK);
}

// ---- reads that take no lock ----------------------------------------------

// The calls a host reads with (a find, a seek, a walk of single steps, a
// batch read), each met right after another process's commit and again
// while the handle's nodes stand for the file: every one sees the commit,
// and a cursor goes on from its place whether a read ran without locks or
// ran again with them.
TEST_F(SharingTest, ReadsWithoutLocksSeeEveryCommitOfAnotherProcess) {
  KarvoIndex* ix = Opened(KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY);
  Peer writer(path_);
  ASSERT_EQ(writer.Status("open " + std::to_string(KARVO_OPEN_SHARED) + " 0"), KARVO_OK);
  // Enough entries for a tree of more than one level, which a later add
  // splits.
  ASSERT_EQ(writer.Status("fill 100 300"), KARVO_OK);
  KarvoCursor* cursor = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &cursor), KARVO_OK);
  for (int round = 0; round < 2; ++round) {
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(std::string(round == 0 ? "one-block commit" : "a split") +
                   (warm ? ", nodes held" : ", right after it"));
      const std::string added = "f" + std::to_string(round == 0 ? 1000 : 1001);
      if (!warm) {
        ASSERT_EQ(writer.Status(round == 0 ? "add f1000 1000" : "fill 1001 40"), KARVO_OK);
      }
      EXPECT_EQ(Found(ix, added), round == 0 ? 1000 : 1001);
      ASSERT_EQ(karvo_cursor_move(cursor, KARVO_MOVE_SEEK_GE, added.data(), added.size()),
                KARVO_OK);
      EXPECT_EQ(Moved(cursor, KARVO_MOVE_PREVIOUS).entry.first, round == 0 ? "f100" : "f1000")
          << "the key before it";
      char keys[3 * kKeyLength];
      int32_t records[3] = {};
      size_t got = 0;
      ASSERT_EQ(karvo_cursor_read(cursor, KARVO_MOVE_NEXT, keys, records, 3, &got), KARVO_OK);
      ASSERT_EQ(got, 3u);
      EXPECT_EQ(Trimmed(keys, kKeyLength), added);
      EXPECT_EQ(records[0], round == 0 ? 1000 : 1001);
      EXPECT_EQ(Moved(cursor, KARVO_MOVE_NEXT).entry.second, records[2] + 1)
          << "the batch left the cursor elsewhere than its last entry";
      EXPECT_EQ(Count(ix), round == 0 ? 301 : 341);
    }
  }
  EXPECT_EQ(karvo_cursor_close(cursor), KARVO_OK);
  EXPECT_EQ(writer.Status("close"), KARVO_OK);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ExpectSound();
}

// A file emptied underneath the handles by another descriptor: every read
// gives an error, none crashes or answers from the nodes held; once the
// bytes are back, the handles read them again.
TEST_F(SharingTest, AFileEmptiedUnderneathGivesAnErrorAndNothingElse) {
  KarvoIndex* writer = Opened();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Add(writer, Key(i), i), KARVO_OK);
  KarvoIndex* reader = Opened(KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY, kShort);
  ASSERT_EQ(Found(reader, Key(7)), 7);
  ASSERT_EQ(Found(writer, Key(7)), 7);
  const std::vector<uint8_t> bytes = karvo::testing::ReadBytes(path_);
  const int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  for (KarvoIndex* ix : {reader, writer}) {
    int32_t record = -1;
    const KarvoStatus found = karvo_find(ix, Key(7).data(), Key(7).size(), &record);
    EXPECT_NE(found, KARVO_OK) << "an emptied file answered";
    EXPECT_NE(found, KARVO_NOT_FOUND) << "an emptied file answered";
    EXPECT_EQ(record, -1);
    KarvoCursor* cursor = nullptr;
    ASSERT_EQ(karvo_cursor_open(ix, &cursor), KARVO_OK);
    EXPECT_NE(karvo_cursor_move(cursor, KARVO_MOVE_FIRST, nullptr, 0), KARVO_OK);
    EXPECT_EQ(karvo_cursor_close(cursor), KARVO_OK);
  }
  EXPECT_NE(Add(writer, "new", 1), KARVO_OK);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  EXPECT_EQ(Found(reader, Key(7)), 7);
  EXPECT_EQ(Found(writer, Key(49)), 49);
  EXPECT_EQ(Add(writer, "new", 1), KARVO_OK);
  EXPECT_EQ(Found(reader, "new"), 1);
  EXPECT_EQ(karvo_close(reader), KARVO_OK);
  EXPECT_EQ(karvo_close(writer), KARVO_OK);
  ExpectSound();
}

// The system calls of a warm shared handle's calls, as the kernel counts
// them for the process: a find and a cursor's seek none (one read of the
// header where it cannot be mapped), a one-block add its two writes.
TEST_F(SharingTest, AWarmSharedHandlesCallsAndTheirSystemCalls) {
  KarvoIndex* ix = Opened();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Add(ix, Key(i), i), KARVO_OK);
  ASSERT_EQ(Delete(ix, Key(39), 39), KARVO_OK);
  for (int i = 0; i < 40; ++i) (void)Found(ix, Key(i));
  KarvoCursor* cursor = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &cursor), KARVO_OK);
  karvo::platform::File probe;
  ASSERT_EQ(karvo::platform::FileOpenForReading(path_.c_str(), probe),
            karvo::platform::FileStatus::kOk);
  karvo::platform::HeaderView view;
  const bool mapped = karvo::platform::MapHeader(probe, karvo::storage::kStampEnd, view);
  if (mapped) karvo::platform::UnmapHeader(probe, view);
  karvo::platform::FileClose(probe);
  struct Io {
    long long reads = 0, writes = 0;
  };
  const auto now = [] {
    Io io;
    std::ifstream in("/proc/self/io");
    for (std::string name; in >> name;) {
      long long value = 0;
      in >> value;
      if (name == "syscr:") io.reads = value;
      if (name == "syscw:") io.writes = value;
    }
    return io;
  };
  struct CallCase {
    const char* name;
    std::function<void(int)> call;
    long long reads, writes;  // each call's
  };
  const long long header = mapped ? 0 : 1;
  // What reading the counters itself costs: the least of a few tries (a
  // sanitizer's runtime may add a call of its own now and then).
  Io cost{1 << 30, 1 << 30};
  for (int i = 0; i < 5; ++i) {
    const Io first = now();
    const Io second = now();
    cost.reads = std::min(cost.reads, second.reads - first.reads);
    cost.writes = std::min(cost.writes, second.writes - first.writes);
  }
  const std::vector<CallCase> cases = {
      {"find", [&](int i) { EXPECT_EQ(Found(ix, Key(i)), i); }, header, 0},
      {"cursor seek",
       [&](int i) {
         EXPECT_EQ(karvo_cursor_move(cursor, KARVO_MOVE_SEEK_GE, Key(i).data(), Key(i).size()),
                   KARVO_OK);
       },
       header, 0},
      // Into the leaf the delete above left room in, one entry a call.
      {"one-block add then delete",
       [&](int i) {
         EXPECT_EQ(Add(ix, Key(39), 100 + i), KARVO_OK);
         EXPECT_EQ(Delete(ix, Key(39), 100 + i), KARVO_OK);
       },
       2 * header, 4},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Io before = now();
    for (int i = 0; i < 20; ++i) c.call(i);
    const Io after = now();
    EXPECT_EQ(after.reads - before.reads, 20 * c.reads + cost.reads);
    EXPECT_EQ(after.writes - before.writes, 20 * c.writes + cost.writes);
  }
  EXPECT_EQ(karvo_cursor_close(cursor), KARVO_OK);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ExpectSound();
}

}  // namespace
