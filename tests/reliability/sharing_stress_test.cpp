// Writer and reader processes on one index at once, while a supervisor kills
// a random one every so often and starts it again.
//
// Each writer owns the keys of its prefix "w<n>": pairs "w<n>:<id>a" and
// "w<n>:<id>b" with one record, a count entry "w<n>#" whose record is the
// number of pairs, and a stamp entry "w<n>!" whose record is the number of
// its last committed transaction. Every transaction adds or deletes a few
// pairs and puts the count and the stamp right, so that half of a commit
// breaks a pair, the count or the stamp. Before a transaction a writer tells
// the supervisor what it will do, and after KARVO_OK that it is done; the
// supervisor keeps the model of what was acknowledged. A writer started again
// gets that model (it is forked from the supervisor) and first checks that
// its keys are exactly the acknowledged ones, or those and the one
// transaction it was making when it was killed, whole.
//
// Each reader, in one consistent view, walks the whole index and checks
// every pair, count and stamp, that the entries the header counts are the
// entries walked, and that no writer's stamp is older than the last commit
// that writer was told was done before the view began (a stale cache would
// show an older one).
//
// At the end the supervisor kills every process; a writer's open that does
// not wait must then succeed at once, the file must pass the verifier and
// hold exactly what was acknowledged.
//
// The processes are forked from the test and never exec: a child needs
// nothing but the model and its seed, which a fork hands over as they are,
// and the supervisor opens no handle while children run, so none is
// inherited. Seeds are fixed and printed with every failure;
// KARVO_SHARING_SEED sets another. KARVO_SHARING_STRESS=full runs 4 writers
// and 8 readers for 60 seconds in place of 2 and 4 for 10 (or
// "W,R,SECONDS" for any other size).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using karvo::testing::TempDir;

constexpr int kKeyLength = 16;
constexpr int kMaxWriters = 9;  // one digit of the prefix
constexpr int kMaxProcesses = 64;
constexpr int kMaxOps = 12;
constexpr int kWaitMs = 2000;
constexpr int kCommitTries = 5;

// ---- keys -----------------------------------------------------------------

std::string Padded(std::string text) {
  text.resize(kKeyLength, ' ');
  return text;
}
std::string PairKey(int writer, uint32_t id, char half) {
  char text[32];
  std::snprintf(text, sizeof text, "w%d:%08u%c", writer, id, half);
  return Padded(text);
}
std::string CountKey(int writer) { return Padded("w" + std::to_string(writer) + "#"); }
std::string StampKey(int writer) { return Padded("w" + std::to_string(writer) + "!"); }

// ---- the model ------------------------------------------------------------

struct Op {
  uint8_t add;
  uint32_t id;
  int32_t record;
};

struct Transaction {
  int32_t number = 0;
  std::vector<Op> ops;
};

// What one writer's keys hold: its pairs (id -> record) and its stamp; its
// count is the number of pairs.
struct Keys {
  std::map<uint32_t, int32_t> pairs;
  int32_t stamp = 0;
  bool operator==(const Keys&) const = default;
};

Keys Applied(Keys keys, const Transaction& t) {
  for (const Op& op : t.ops) {
    if (op.add)
      keys.pairs[op.id] = op.record;
    else
      keys.pairs.erase(op.id);
  }
  keys.stamp = t.number;
  return keys;
}

std::string Describe(const Keys& k) {
  std::string out =
      "stamp " + std::to_string(k.stamp) + ", " + std::to_string(k.pairs.size()) + " pairs:";
  for (const auto& [id, record] : k.pairs)
    out += " " + std::to_string(id) + "=" + std::to_string(record);
  return out;
}

struct WriterModel {
  Keys acknowledged;
  std::optional<Transaction> inFlight;  // told, neither acknowledged nor given up
  int32_t nextNumber = 1;
};

// ---- what the processes share ---------------------------------------------

enum class Role : uint8_t { kWriter, kReader };

// Counters in memory shared by every process (one slot each), and the number
// of each writer's last acknowledged transaction, which readers compare
// their stamps with.
struct Slot {
  std::atomic<uint64_t> commits, givenUp, checks, busy;
  std::atomic<int64_t> longestCallMs;
};
struct Shared {
  std::atomic<int32_t> acknowledged[kMaxWriters];
  Slot slots[kMaxProcesses];
};

void NoteCall(Slot& slot, Clock::time_point since) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  int64_t seen = slot.longestCallMs.load();
  while (ms > seen && !slot.longestCallMs.compare_exchange_weak(seen, ms)) {
  }
}

// One message from a process to the supervisor, written whole in one
// write(), which a pipe keeps whole (it is shorter than PIPE_BUF).
enum Kind : uint8_t { kIntent, kDone, kGivenUp, kSettled, kFault };
struct Message {
  Kind kind;
  uint8_t slot;
  uint8_t count;     // ops of kIntent
  uint8_t included;  // kSettled: the file holds the transaction in flight
  int32_t number;
  Op ops[kMaxOps];
  char text[240];
};
static_assert(sizeof(Message) < PIPE_BUF);

// ---- the run's shape --------------------------------------------------------

// How the processes reach the index: for sharing, each keeps one handle open
// for its whole life; without, each opens a handle for one transaction or
// one reader's view and closes it, as hosts share an index today.
struct Mode {
  const char* id;
  const char* name;
  bool shared;
  int percentOfTime;  // of the run's seconds
};

struct Size {
  int writers = 2, readers = 4, seconds = 10;
};

Size SizeOfRun() {
  Size size;
  const char* text = std::getenv("KARVO_SHARING_STRESS");
  if (text == nullptr) return size;
  if (std::string(text) == "full") return {4, 8, 60};
  if (std::sscanf(text, "%d,%d,%d", &size.writers, &size.readers, &size.seconds) != 3) return {};
  size.writers = std::clamp(size.writers, 1, kMaxWriters);
  size.readers = std::clamp(size.readers, 0, kMaxProcesses - size.writers);
  size.seconds = std::max(size.seconds, 1);
  return size;
}

uint64_t SeedOfRun() {
  if (const char* text = std::getenv("KARVO_SHARING_SEED")) return std::strtoull(text, nullptr, 10);
  return 27;
}

// Every writer's keys as one consistent view shows them, and what is wrong
// with them as a whole ("" when nothing); or the call that failed.
struct View {
  std::vector<Keys> writers;
  std::string problem;
  const char* failedCall = nullptr;
  KarvoStatus failedStatus = KARVO_OK;
};

// Walks the whole index and checks every writer's pairs, count and stamp
// (no older than notOlderThan), that the entries the header counts are the
// entries walked, and that a find later in the same view agrees.
View ReadIndex(KarvoIndex* index, int writers, const std::vector<int32_t>& notOlderThan) {
  View view;
  view.writers.resize(static_cast<size_t>(writers));
  std::vector<int32_t> counts(static_cast<size_t>(writers), -1);
  std::vector<bool> stamped(static_cast<size_t>(writers), false);
  std::map<std::string, int32_t> halves;  // "w<n>:<id>" -> record, of an 'a' not yet met by its 'b'
  auto problem = [&](const std::string& what) {
    if (view.problem.empty()) view.problem = what;
  };

  auto failed = [&](const char* call, KarvoStatus status) {
    view.failedCall = call;
    view.failedStatus = status;
    return view;
  };
  KarvoCursor* cursor = nullptr;
  KarvoStatus status = karvo_cursor_open(index, &cursor);
  if (status != KARVO_OK) return failed("karvo_cursor_open", status);
  int64_t walked = 0;
  char keys[64 * kKeyLength];
  int32_t records[64];
  size_t got = 0;
  while ((status = karvo_cursor_read(cursor, KARVO_MOVE_NEXT, keys, records, 64, &got)) ==
         KARVO_OK) {
    for (size_t i = 0; i < got; ++i) {
      ++walked;
      const std::string key(keys + i * kKeyLength, kKeyLength);
      const int w = key[0] == 'w' ? key[1] - '0' : -1;
      if (w < 0 || w >= writers) {
        problem("a key no writer adds: \"" + key + "\"");
        continue;
      }
      Keys& keysOfW = view.writers[static_cast<size_t>(w)];
      if (key == StampKey(w)) {
        keysOfW.stamp = records[i];
        stamped[static_cast<size_t>(w)] = true;
      } else if (key == CountKey(w)) {
        counts[static_cast<size_t>(w)] = records[i];
      } else if (key[2] == ':' && (key[11] == 'a' || key[11] == 'b')) {
        const std::string pair = key.substr(0, 11);
        if (key[11] == 'a') {
          halves[pair] = records[i];
        } else if (auto a = halves.find(pair); a == halves.end() || a->second != records[i]) {
          problem("\"" + key + "\" (record " + std::to_string(records[i]) +
                  ") without its first half");
        } else {
          keysOfW.pairs[static_cast<uint32_t>(std::stoul(pair.substr(3)))] = records[i];
          halves.erase(a);
        }
      } else {
        problem("a key no writer adds: \"" + key + "\"");
      }
    }
  }
  karvo_cursor_close(cursor);
  if (status != KARVO_NOT_FOUND) return failed("karvo_cursor_read", status);

  if (!halves.empty()) problem("\"" + halves.begin()->first + "a\" without its second half");
  int64_t entries = -1;
  int keyLength = 0, unique = 0;
  status = karvo_info(index, &keyLength, &unique, &entries);
  if (status != KARVO_OK) return failed("karvo_info", status);
  if (entries != walked)
    problem("the index counts " + std::to_string(entries) + " entries, a walk meets " +
            std::to_string(walked));
  for (int w = 0; w < writers; ++w) {
    const Keys& k = view.writers[static_cast<size_t>(w)];
    const std::string who = "writer " + std::to_string(w) + ": ";
    if (!stamped[static_cast<size_t>(w)]) problem(who + "no stamp");
    if (counts[static_cast<size_t>(w)] != static_cast<int32_t>(k.pairs.size()))
      problem(who + "count " + std::to_string(counts[static_cast<size_t>(w)]) + " over " +
              std::to_string(k.pairs.size()) + " pairs");
    if (k.stamp < notOlderThan[static_cast<size_t>(w)])
      problem(who + "stamp " + std::to_string(k.stamp) + ", but transaction " +
              std::to_string(notOlderThan[static_cast<size_t>(w)]) +
              " was committed before this view began");
    // The view is one state of the file: a find later in it gives what
    // the walk gave.
    int32_t record = -1;
    status = karvo_find(index, StampKey(w).data(), kKeyLength, &record);
    if (status != KARVO_OK || record != k.stamp)
      problem(who + "a find of the stamp gives " + std::to_string(record) + " after a walk gave " +
              std::to_string(k.stamp));
  }
  return view;
}

// ---- a child process ------------------------------------------------------

class Child {
 public:
  Child(const std::string& path, const Mode& mode, Role role, int writers, int slot, uint64_t seed,
        Shared& shared, int out)
      : path_(path),
        mode_(mode),
        role_(role),
        writers_(writers),
        slot_(slot),
        random_(seed),
        shared_(shared),
        stats_(shared.slots[slot]),
        out_(out) {}

  [[noreturn]] void RunWriter(WriterModel model);
  [[noreturn]] void RunReader();

 private:
  KarvoStatus Open(unsigned flags);
  void OpenWhenFree(unsigned flags);
  void Close();
  KarvoStatus BeginView();
  void EndView();
  std::optional<View> ReadWhenFree(const std::vector<int32_t>& notOlderThan);
  std::optional<KarvoStatus> Commit(const Transaction& t, const Keys& before);
  KarvoStatus Change(bool add, const std::string& key, int32_t record);
  Transaction Plan(const WriterModel& model);
  void Pause(int maxMs);
  void Send(Message m);
  [[noreturn]] void Fail(const std::string& what);
  [[noreturn]] void FailOn(const char* call, KarvoStatus status);

  std::string path_;
  Mode mode_;
  Role role_;
  int writers_;
  int slot_;
  std::mt19937_64 random_;
  Shared& shared_;
  Slot& stats_;
  int out_;
  KarvoIndex* index_ = nullptr;
};

void Child::Send(Message m) {
  m.slot = static_cast<uint8_t>(slot_);
  while (::write(out_, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

void Child::Fail(const std::string& what) {
  Message m{};
  m.kind = kFault;
  std::snprintf(m.text, sizeof m.text, "%s", what.c_str());
  Send(m);
  ::_exit(1);
}

void Child::FailOn(const char* call, KarvoStatus status) {
  Fail(std::string(call) + " gave " + karvo_status_message(status) + " (" +
       (index_ != nullptr ? karvo_error_detail(index_) : "") + ")");
}

void Child::Pause(int maxMs) {
  ::usleep(static_cast<useconds_t>(random_() % (static_cast<uint64_t>(maxMs) * 1000 + 1)));
}

KarvoStatus Child::Open(unsigned flags) {
  if (mode_.shared) flags |= KARVO_OPEN_SHARED;
  const Clock::time_point start = Clock::now();
  const KarvoStatus status = karvo_open(path_.c_str(), flags, kWaitMs, &index_);
  NoteCall(stats_, start);
  if (status == KARVO_ERR_LOCKED) ++stats_.busy;
  return status;
}

// A shared handle for the process's life; an open whose wait ran out (a
// writer's open holds the file alone for its checks) is tried again.
void Child::OpenWhenFree(unsigned flags) {
  KarvoStatus status;
  while ((status = Open(flags)) == KARVO_ERR_LOCKED) Pause(5);
  if (status != KARVO_OK) FailOn("karvo_open", status);
}

void Child::Close() {
  const KarvoStatus status = karvo_close(index_);
  index_ = nullptr;
  if (status != KARVO_OK) FailOn("karvo_close", status);
}

// Without sharing, the view is the handle itself: opened here (a writer's
// exclusively, so that it mends what a killed writer left; a reader's
// read-only), closed by EndView. KARVO_ERR_LOCKED while others hold the
// file; a reader without sharing also gets KARVO_ERR_NEEDS_WRITER until a
// writer has mended the file, and waits for one as for a lock.
KarvoStatus Child::BeginView() {
  if (!mode_.shared) {
    const KarvoStatus status = Open(role_ == Role::kWriter ? 0 : KARVO_OPEN_READ_ONLY);
    return status == KARVO_ERR_NEEDS_WRITER && role_ == Role::kReader ? KARVO_ERR_LOCKED : status;
  }
  const Clock::time_point start = Clock::now();
  const KarvoStatus status = karvo_begin_read(index_);
  NoteCall(stats_, start);
  if (status == KARVO_ERR_LOCKED) ++stats_.busy;
  return status;
}

void Child::EndView() {
  if (!mode_.shared) return Close();
  const KarvoStatus status = karvo_commit(index_);
  if (status != KARVO_OK) FailOn("karvo_commit of a read transaction", status);
}

// A view once the file can be had; nothing when the wait ran out.
std::optional<View> Child::ReadWhenFree(const std::vector<int32_t>& notOlderThan) {
  const KarvoStatus status = BeginView();
  if (status == KARVO_ERR_LOCKED) return std::nullopt;
  if (status != KARVO_OK) FailOn(mode_.shared ? "karvo_begin_read" : "karvo_open", status);
  View view = ReadIndex(index_, writers_, notOlderThan);
  if (view.failedCall != nullptr) FailOn(view.failedCall, view.failedStatus);
  EndView();
  return view;
}

KarvoStatus Child::Change(bool add, const std::string& key, int32_t record) {
  const Clock::time_point start = Clock::now();
  const KarvoStatus status = add ? karvo_add(index_, key.data(), key.size(), record)
                                 : karvo_delete(index_, key.data(), key.size(), record);
  NoteCall(stats_, start);
  return status;
}

// Makes `t` one transaction over keys that hold `before`. KARVO_OK once
// committed; KARVO_ERR_LOCKED when other holders kept the file and the
// transaction is given up (none of it in the file); nothing when the file
// could not even be had. Anything else fails the process.
std::optional<KarvoStatus> Child::Commit(const Transaction& t, const Keys& before) {
  const int w = slot_;
  if (!mode_.shared) {
    const KarvoStatus status = Open(0);
    if (status == KARVO_ERR_LOCKED) return std::nullopt;
    if (status != KARVO_OK) FailOn("karvo_open", status);
  }
  Clock::time_point start = Clock::now();
  KarvoStatus status = karvo_begin(index_);
  NoteCall(stats_, start);
  if (status == KARVO_ERR_LOCKED) {
    ++stats_.busy;
    if (!mode_.shared) Close();
    return std::nullopt;
  }
  if (status != KARVO_OK) FailOn("karvo_begin", status);

  const Keys after = Applied(before, t);
  auto give_up = [&](KarvoStatus why) {
    ++stats_.busy;
    const KarvoStatus rolledBack = karvo_rollback(index_);
    if (rolledBack != KARVO_OK && rolledBack != KARVO_ERR_NO_TRANSACTION)
      FailOn("karvo_rollback", rolledBack);
    if (!mode_.shared) Close();
    return why;
  };
  for (const Op& op : t.ops) {
    for (char half : {'a', 'b'}) {
      status = Change(op.add != 0, PairKey(w, op.id, half), op.record);
      if (status == KARVO_ERR_LOCKED) return give_up(status);
      if (status != KARVO_OK) FailOn(op.add ? "karvo_add" : "karvo_delete", status);
    }
  }
  const std::pair<std::string, std::pair<int32_t, int32_t>> summaries[] = {
      {CountKey(w),
       {static_cast<int32_t>(before.pairs.size()), static_cast<int32_t>(after.pairs.size())}},
      {StampKey(w), {before.stamp, after.stamp}}};
  for (const auto& [key, records] : summaries) {
    status = Change(false, key, records.first);
    if (status == KARVO_OK) status = Change(true, key, records.second);
    if (status == KARVO_ERR_LOCKED) return give_up(status);
    if (status != KARVO_OK) FailOn("a change of a count or stamp", status);
  }
  for (int attempt = 0;; ++attempt) {
    start = Clock::now();
    status = karvo_commit(index_);
    NoteCall(stats_, start);
    if (status != KARVO_ERR_LOCKED) break;
    // Readers kept the file: the transaction is still open, whole.
    if (attempt + 1 == kCommitTries) return give_up(status);
    ++stats_.busy;
  }
  if (status != KARVO_OK) FailOn("karvo_commit", status);
  if (!mode_.shared) Close();
  return status;
}

Transaction Child::Plan(const WriterModel& model) {
  Transaction t;
  t.number = model.nextNumber;
  // Mostly a few pairs, so that most commits change one block or two; now
  // and then a dozen, which split and merge nodes.
  const size_t ops = random_() % 8 == 0 ? 6 + random_() % (kMaxOps - 5) : 1 + random_() % 3;
  std::vector<uint32_t> present;
  for (const auto& [id, record] : model.acknowledged.pairs) present.push_back(id);
  std::shuffle(present.begin(), present.end(), random_);
  for (size_t i = 0; i < ops; ++i) {
    const bool add = present.empty() || (present.size() < 60 && random_() % 2 == 0);
    if (add) {
      t.ops.push_back({1, static_cast<uint32_t>(t.number) * kMaxOps + static_cast<uint32_t>(i),
                       static_cast<int32_t>(random_() & 0x7FFFFFFF)});
    } else {
      const uint32_t id = present.back();
      present.pop_back();
      t.ops.push_back({0, id, model.acknowledged.pairs.at(id)});
    }
  }
  return t;
}

void Child::RunWriter(WriterModel model) {
  const int w = slot_;
  if (mode_.shared) OpenWhenFree(0);
  // What the file holds of this writer's keys must be what was
  // acknowledged, or that and the transaction in flight when the last
  // process of this writer died.
  std::optional<View> view;
  while (!(view = ReadWhenFree(std::vector<int32_t>(static_cast<size_t>(writers_), 0)))) Pause(5);
  if (!view->problem.empty()) Fail("after a start: " + view->problem);
  const Keys& found = view->writers[static_cast<size_t>(w)];
  if (found == model.acknowledged) {
    if (model.inFlight && shared_.acknowledged[w].load() >= model.inFlight->number)
      Fail("transaction " + std::to_string(model.inFlight->number) +
           " was committed, but the file has " + Describe(found));
    if (model.inFlight) Send({kSettled, 0, 0, 0, model.inFlight->number, {}, {}});
  } else if (model.inFlight && found == Applied(model.acknowledged, *model.inFlight)) {
    Send({kSettled, 0, 0, 1, model.inFlight->number, {}, {}});
    model.acknowledged = found;
  } else {
    Fail("after a start the file has " + Describe(found) +
         "; acknowledged: " + Describe(model.acknowledged) +
         (model.inFlight ? "; in flight: " + Describe(Applied(model.acknowledged, *model.inFlight))
                         : std::string()));
  }
  model.inFlight.reset();

  for (;;) {
    const Transaction t = Plan(model);
    model.nextNumber = t.number + 1;
    Message intent{};
    intent.kind = kIntent;
    intent.number = t.number;
    intent.count = static_cast<uint8_t>(t.ops.size());
    std::copy(t.ops.begin(), t.ops.end(), intent.ops);
    Send(intent);
    const std::optional<KarvoStatus> status = Commit(t, model.acknowledged);
    if (status == KARVO_OK) {
      model.acknowledged = Applied(model.acknowledged, t);
      shared_.acknowledged[w].store(t.number);
      ++stats_.commits;
      Send({kDone, 0, 0, 0, t.number, {}, {}});
    } else {
      ++stats_.givenUp;
      Send({kGivenUp, 0, 0, 0, t.number, {}, {}});
    }
    Pause(2);
  }
}

void Child::RunReader() {
  if (mode_.shared) OpenWhenFree(KARVO_OPEN_READ_ONLY);
  for (;;) {
    std::vector<int32_t> committed(static_cast<size_t>(writers_));
    for (int w = 0; w < writers_; ++w) committed[static_cast<size_t>(w)] = shared_.acknowledged[w];
    if (const std::optional<View> view = ReadWhenFree(committed)) {
      if (!view->problem.empty()) Fail(view->problem);
      ++stats_.checks;
    }
    Pause(3);
  }
}

// ---- the supervisor -------------------------------------------------------

class Supervisor {
 public:
  Supervisor(const std::string& path, const Mode& mode, const Size& size, uint64_t seed)
      : path_(path), mode_(mode), size_(size), random_(seed) {}
  ~Supervisor();
  void Run(int seconds);
  void Finish();

 private:
  Role RoleOf(int slot) const { return slot < size_.writers ? Role::kWriter : Role::kReader; }
  void Start(int slot);
  void Kill(int slot);
  void Drain(int timeoutMs);
  void Take(const Message& m);

  std::string path_;
  Mode mode_;
  Size size_;
  std::mt19937_64 random_;
  Shared* shared_ = nullptr;
  int pipe_[2] = {-1, -1};
  std::vector<pid_t> pids_;
  std::vector<WriterModel> models_;
  std::vector<int> starts_;
  std::vector<int> intents_;  // transactions each writer told of
  std::string pending_;       // bytes of a message not yet whole
  int kills_[2] = {0, 0};
  int settledWhole_ = 0, settledAbsent_ = 0;
};

Supervisor::~Supervisor() {
  for (pid_t& pid : pids_) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
  if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
}

void Supervisor::Start(int slot) {
  const uint64_t seed = random_();
  const int start = starts_[static_cast<size_t>(slot)]++;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_[0]);
    Child child(path_, mode_, RoleOf(slot), size_.writers, slot,
                seed + static_cast<uint64_t>(start), *shared_, pipe_[1]);
    if (RoleOf(slot) == Role::kWriter) child.RunWriter(models_[static_cast<size_t>(slot)]);
    child.RunReader();
  }
  pids_[static_cast<size_t>(slot)] = pid;
}

void Supervisor::Kill(int slot) {
  pid_t& pid = pids_[static_cast<size_t>(slot)];
  // A process that ended by itself is gone already (and a failure); a pid
  // of -1 must never reach kill(), which would signal every process.
  if (pid <= 0) return;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "process " << slot << " ended by itself";
  pid = -1;
  // Everything it wrote is in the pipe now: its model must be up to date
  // before it starts again.
  Drain(0);
}

void Supervisor::Take(const Message& m) {
  if (m.kind == kFault) {
    ADD_FAILURE() << (RoleOf(m.slot) == Role::kWriter ? "writer " : "reader ") << int(m.slot)
                  << ": " << m.text;
    return;
  }
  ASSERT_LT(m.slot, size_.writers);
  WriterModel& model = models_[m.slot];
  switch (m.kind) {
    case kIntent:
      ++intents_[m.slot];
      model.inFlight = Transaction{m.number, std::vector<Op>(m.ops, m.ops + m.count)};
      model.nextNumber = m.number + 1;
      break;
    case kDone:
      ASSERT_TRUE(model.inFlight && model.inFlight->number == m.number);
      model.acknowledged = Applied(model.acknowledged, *model.inFlight);
      model.inFlight.reset();
      break;
    case kSettled:
      ASSERT_TRUE(model.inFlight && model.inFlight->number == m.number);
      if (m.included) model.acknowledged = Applied(model.acknowledged, *model.inFlight);
      ++(m.included ? settledWhole_ : settledAbsent_);
      model.inFlight.reset();
      break;
    case kGivenUp: model.inFlight.reset(); break;
    case kFault: break;
  }
}

// Takes every whole message the pipe holds, waiting up to timeoutMs for the
// first; a process that ended by itself is a failure (it said why first).
void Supervisor::Drain(int timeoutMs) {
  pollfd p{pipe_[0], POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) > 0) {
    char bytes[64 * sizeof(Message)];
    const ssize_t got = ::read(pipe_[0], bytes, sizeof bytes);
    if (got <= 0) break;
    pending_.append(bytes, static_cast<size_t>(got));
    while (pending_.size() >= sizeof(Message)) {
      Message m;
      std::memcpy(&m, pending_.data(), sizeof m);
      pending_.erase(0, sizeof m);
      Take(m);
    }
    timeoutMs = 0;
  }
  for (size_t slot = 0; slot < pids_.size(); ++slot) {
    int status = 0;
    if (pids_[slot] > 0 && ::waitpid(pids_[slot], &status, WNOHANG) == pids_[slot]) {
      ADD_FAILURE() << "process " << slot << " ended by itself, status " << status;
      pids_[slot] = -1;
    }
  }
}

void Supervisor::Run(int seconds) {
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  shared_ = new (memory) Shared{};
  ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_[0], F_SETFL, O_NONBLOCK), 0);

  // The writers' counts and stamps are there from the start.
  ASSERT_EQ(karvo_create(path_.c_str(), kKeyLength, 1), KARVO_OK);
  KarvoIndex* index = nullptr;
  ASSERT_EQ(karvo_open(path_.c_str(), 0, 0, &index), KARVO_OK);
  for (int w = 0; w < size_.writers; ++w) {
    ASSERT_EQ(karvo_add(index, CountKey(w).data(), kKeyLength, 0), KARVO_OK);
    ASSERT_EQ(karvo_add(index, StampKey(w).data(), kKeyLength, 0), KARVO_OK);
  }
  ASSERT_EQ(karvo_close(index), KARVO_OK);

  const int processes = size_.writers + size_.readers;
  pids_.assign(static_cast<size_t>(processes), -1);
  models_.resize(static_cast<size_t>(size_.writers));
  intents_.assign(static_cast<size_t>(size_.writers), 0);
  starts_.assign(static_cast<size_t>(processes), 0);
  for (int slot = 0; slot < processes; ++slot) Start(slot);

  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && !::testing::Test::HasFailure()) {
    // A kill every 0.3 to 2 seconds.
    const Clock::time_point next =
        std::min(end, Clock::now() + std::chrono::milliseconds(300 + random_() % 1700));
    while (Clock::now() < next && !::testing::Test::HasFailure()) Drain(50);
    if (Clock::now() >= end || ::testing::Test::HasFailure()) break;
    // A writer or a reader, each as likely, whatever their numbers.
    const bool writer = size_.readers == 0 || random_() % 2 == 0;
    const int slot =
        writer ? static_cast<int>(random_() % static_cast<uint64_t>(size_.writers))
               : size_.writers + static_cast<int>(random_() % static_cast<uint64_t>(size_.readers));
    // Half the writers' kills come within 4 ms of the writer's telling of a
    // transaction, where its changes and its commit are.
    if (writer && random_() % 2 == 0) {
      const int told = intents_[static_cast<size_t>(slot)];
      const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(2);
      while (intents_[static_cast<size_t>(slot)] == told && Clock::now() < giveUp &&
             !::testing::Test::HasFailure())
        Drain(1);
      ::usleep(static_cast<useconds_t>(random_() % 4000));
    }
    Kill(slot);
    ++kills_[RoleOf(slot) == Role::kWriter ? 0 : 1];
    Start(slot);
  }
}

// Kills every process, then checks the file from a fresh open.
void Supervisor::Finish() {
  for (int slot = 0; slot < static_cast<int>(pids_.size()); ++slot)
    if (pids_[static_cast<size_t>(slot)] > 0) Kill(slot);

  uint64_t commits = 0, givenUp = 0, checks = 0, busy = 0;
  int64_t longestCallMs = 0;
  for (size_t slot = 0; slot < pids_.size(); ++slot) {
    const Slot& s = shared_->slots[slot];
    commits += s.commits, givenUp += s.givenUp, checks += s.checks, busy += s.busy;
    longestCallMs = std::max(longestCallMs, s.longestCallMs.load());
  }
  std::cout << mode_.name << ": " << size_.writers << " writers, " << size_.readers << " readers; "
            << kills_[0] << " writers and " << kills_[1] << " readers killed; " << commits
            << " commits, " << givenUp << " given up for a busy file, " << busy
            << " calls refused as busy; " << checks
            << " views checked; a transaction cut off by a kill was found whole " << settledWhole_
            << " times, absent " << settledAbsent_ << " times; the longest call took "
            << longestCallMs << " ms\n";
  // Both sides got on with their work.
  EXPECT_GT(commits, 0u);
  if (size_.readers > 0) {
    EXPECT_GT(checks, 0u);
  }

  // No process holds the file any longer: an open that does not wait gets
  // it at once, whatever the last holders were doing when they died.
  KarvoIndex* index = nullptr;
  ASSERT_EQ(karvo_open(path_.c_str(), 0, 0, &index), KARVO_OK);
  std::vector<int32_t> committed(static_cast<size_t>(size_.writers));
  for (int w = 0; w < size_.writers; ++w)
    committed[static_cast<size_t>(w)] = shared_->acknowledged[w];
  const View view = ReadIndex(index, size_.writers, committed);
  ASSERT_EQ(view.failedCall, nullptr)
      << view.failedCall << " gave " << karvo_status_message(view.failedStatus);
  EXPECT_EQ(view.problem, "");
  for (int w = 0; w < size_.writers; ++w) {
    // Exactly what was acknowledged; a transaction cut off by the last kill
    // may be there whole.
    const WriterModel& model = models_[static_cast<size_t>(w)];
    const Keys& found = view.writers[static_cast<size_t>(w)];
    if (model.inFlight && found == Applied(model.acknowledged, *model.inFlight)) continue;
    EXPECT_EQ(Describe(found), Describe(model.acknowledged)) << "writer " << w;
  }
  ASSERT_EQ(karvo_close(index), KARVO_OK);
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path_);
  EXPECT_TRUE(report.ok()) << report.findings.front();
}

// With and without sharing: the same writers, readers and kills, and the
// same promises.
const Mode kModes[] = {
    {"Shared", "handles opened for sharing, each kept open", true, 100},
    {"OpenedForEach", "handles opened without sharing for each transaction or view", false, 50},
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class SharingStress : public ::testing::TestWithParam<Mode> {};

TEST_P(SharingStress, KilledWritersAndReadersLoseNothingAndSeeNoHalfCommit) {
  const Mode& mode = GetParam();
  const Size size = SizeOfRun();
  const uint64_t seed = SeedOfRun();
  SCOPED_TRACE(std::string(mode.name) + ", KARVO_SHARING_SEED=" + std::to_string(seed));
  TempDir dir;
  Supervisor supervisor(dir.File("shared.idx"), mode, size, seed);
  supervisor.Run(std::max(1, size.seconds * mode.percentOfTime / 100));
  if (::testing::Test::HasFatalFailure()) return;
  supervisor.Finish();
}

INSTANTIATE_TEST_SUITE_P(Modes, SharingStress, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
