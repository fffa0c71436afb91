// karvo_bench: one workload of 16-byte keys on Karvo and, in the same run, on
// the embedded stores a user would pick instead (LMDB, SQLite, Berkeley DB)
// and on std::multimap and absl::btree_multimap as the bounds without I/O.
// With --sync, Karvo, LMDB and SQLite flush every change to the disk instead;
// with --transactions each writing phase is one transaction of each store
// (and with both, one durable transaction).
// Every store runs in its own child process, so that its peak resident
// memory and its system calls are its own. Every phase checks its answers; a
// wrong one ends the run.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "header_sync.h"
#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

// The values index both kPhaseNames and RunResult::phase, so a new phase needs a name at the same
// position, and kPhaseCount must stay last.
enum Phase : int {
  kInsertRandom,
  kFindHit,
  kFindMiss,
  kScanForward,
  kScanBackward,
  kSeekNextKey,
  kDeleteRandom,
  kInsertSequential,
  kPhaseCount
};
constexpr const char* kPhaseNames[kPhaseCount] = {
    "insert-random", "find-hit",      "find-miss",     "scan-forward",
    "scan-backward", "seek-next-key", "delete-random", "insert-sequential"};

struct PhaseResult {
  // A negative time is what the printing code and RunAll test for; the two counts mean nothing
  // while it is negative.
  double nsPerOp = -1;     // -1: not run
  double readsPerOp = 0;   // read system calls (read, pread, ...) per operation
  double writesPerOp = 0;  // write system calls per operation
};

// Sent from the child through a pipe as plain bytes.
struct RunResult {
  // Members must stay plain values held in place: a string or pointer would carry an address of
  // the child's memory, which means nothing in the parent.
  PhaseResult phase[kPhaseCount];
  int64_t peakGrowthBytes = 0;  // VmHWM at the end less VmRSS at the start
  int64_t fileBytes = 0;        // largest size of the store's files
  int height = 0;               // after the random insertion
};

// One column of the tables. The name is also what --stores is matched against.
struct Config {
  std::string name;
  // A factory and not a store, because RunConfig needs two fresh stores and must build them inside
  // the child process.
  std::function<std::unique_ptr<Store>()> make;
  bool readPhases;  // the per-phase variants only time the writing phases
};

// What a run compares: every change committed on its own (the default),
// flushed to the disk too (--sync), each writing phase in one transaction
// (--transactions), or in one durable transaction (both).
struct Mode {
  bool sync = false;
  bool transactions = false;
};

// The first configuration is Karvo's: every ratio is against it.
std::vector<Config> AllConfigs(Mode mode) {
  constexpr auto kNoSync = Durability::kNoSync, kSync = Durability::kSync;
  constexpr auto kPerOperation = Commit::kPerOperation, kPerPhase = Commit::kPerPhase;
  if (mode.sync && mode.transactions)
    // Each writing phase one transaction, flushed before its commit returns;
    // then the same changes each committed and flushed on its own, for the
    // cost a transaction saves. Writing phases only.
    return {
        {"karvo/tx", [] { return MakeKarvoHandle(kPerPhase, kSync); }, false},
        {"lmdb/tx", [] { return MakeLmdb(kPerPhase, kSync); }, false},
        {"sqlite/tx", [] { return MakeSqlite(kPerPhase, kSync); }, false},
        {"karvo/sync", [] { return MakeKarvoHandle(kPerOperation, kSync); }, false},
        {"lmdb/sync", [] { return MakeLmdb(kPerOperation, kSync); }, false},
        {"sqlite/full", [] { return MakeSqlite(kPerOperation, kSync); }, false},
    };
  if (mode.transactions)
    // Each writing phase one transaction, not flushed; the maps as always.
    // The last column is Karvo with every change committed on its own.
    return {
        {"karvo/tx", [] { return MakeKarvoHandle(kPerPhase, kNoSync); }, true},
        {"lmdb/ph", [] { return MakeLmdb(kPerPhase, kNoSync); }, true},
        {"sqlite/ph", [] { return MakeSqlite(kPerPhase, kNoSync); }, true},
        {"multimap", MakeMultimap, true},
        {"btree", MakeBtree, true},
        {"karvo", [] { return MakeKarvo(kNoSync); }, false},
    };
  if (mode.sync)
    // Every change flushed before it returns; the read phases do not differ
    // from the run without flushes and are left out. The last column is
    // Karvo without KARVO_SYNC, for the cost of the flushes.
    return {
        {"karvo/sync", [] { return MakeKarvo(kSync); }, false},
        {"lmdb/sync", [] { return MakeLmdb(kPerOperation, kSync); }, false},
        {"sqlite/full", [] { return MakeSqlite(kPerOperation, kSync); }, false},
        {"karvo", [] { return MakeKarvo(kNoSync); }, false},
    };
  return {
      {"karvo", [] { return MakeKarvo(kNoSync); }, true},
      {"karvo/batch", [] { return MakeKarvoHandle(kPerOperation, kNoSync); }, true},
      {"lmdb", [] { return MakeLmdb(kPerOperation, kNoSync); }, true},
      {"lmdb/ph", [] { return MakeLmdb(kPerPhase, kNoSync); }, false},
      {"sqlite", [] { return MakeSqlite(kPerOperation, kNoSync); }, true},
      {"sqlite/ph", [] { return MakeSqlite(kPerPhase, kNoSync); }, false},
      {"bdb", MakeBerkeleyDb, true},
      {"multimap", MakeMultimap, true},
      {"btree", MakeBtree, true},
  };
}

// ---- the process's own counters --------------------------------------------

struct IoCounts {
  int64_t reads = 0, writes = 0;
};

IoCounts ReadIo() {
  std::ifstream in("/proc/self/io");
  IoCounts c;
  std::string name;
  int64_t value;
  // The file is a list of "name: value" pairs, so the loop ends at the first pair that does not
  // parse, normally the end of the file. Loads and stores on mapped memory are not system calls
  // and do not appear here.
  while (in >> name >> value) {
    if (name == "syscr:") c.reads = value;
    if (name == "syscw:") c.writes = value;
  }
  return c;
}

// A function and not a macro, so the condition is evaluated in every build; DeleteRandom relies on
// this, as its Erase calls stand inside the condition. The text is formatted on failure alone,
// which keeps the check cheap in the timed loops. Messages are cut at 255 characters.
template <typename... Args>
void Expect(bool ok, const char* format, Args... args) {
  if (ok) return;
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  throw BenchFailure(std::string("wrong answer: ") + text);
}

// ---- the phases ---------------------------------------------------------------

class Runner {
 public:
  // Both references are kept, so the workload and the result must outlive the runner.
  Runner(const Workload& w, RunResult& r) : w_(w), r_(r) {}

  // Runs the body as one phase and stores its averages. BeginPhase and EndPhase lie inside the
  // clock, so work a store puts off until the end of the phase, such as a sync, is charged to it.
  // The body must do w_.n operations, as the totals are divided by that: 2 seconds for 1,000,000
  // entries give 2000 ns/op.
  template <typename Body>
  void Timed(Store& s, Phase p, bool writes, Body body) {
    // The snapshots are taken outside the clock, so parsing /proc does not add to the time.
    const IoCounts before = ReadIo();
    const auto start = std::chrono::steady_clock::now();
    s.BeginPhase(writes);
    body();
    s.EndPhase();
    const auto stop = std::chrono::steady_clock::now();
    const IoCounts after = ReadIo();
    const double ops = static_cast<double>(w_.n);
    r_.phase[p].nsPerOp =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()) /
        ops;
    // The two reads of /proc/self/io count themselves; leave them out.
    r_.phase[p].readsPerOp =
        static_cast<double>(std::max<int64_t>(0, after.reads - before.reads - 2)) / ops;
    r_.phase[p].writesPerOp = static_cast<double>(after.writes - before.writes) / ops;
  }

  void InsertRandom(Store& s) {
    Timed(s, kInsertRandom, true, [&] {
      // The record number is the position of the insertion, 0 to n - 1, so entries with equal keys
      // can still be told apart.
      for (size_t r = 0; r < Count(); ++r) s.Insert(w_.inserted[r], int32_t(r));
    });
  }

  // Expects the store to hold just the entries of InsertRandom; the answers are compared with
  // those the workload holds ready.
  void Reads(Store& s) {
    Timed(s, kFindHit, false, [&] {
      for (size_t i = 0; i < Count(); ++i) {
        const int32_t got = s.Find(w_.query[i]);
        Expect(got == w_.queryFirst[i], "find %s gave %d, not %d", w_.query[i], got,
               w_.queryFirst[i]);
      }
    });
    Timed(s, kFindMiss, false, [&] {
      for (size_t i = 0; i < Count(); ++i) {
        const int32_t got = s.Find(w_.miss[i]);
        Expect(got == -1, "find of absent %s gave %d", w_.miss[i], got);
      }
    });
    // One buffer takes the key found by the scans and by NextKey; the stores write kKeyLength
    // bytes to it.
    char out[kKeyStride] = {};
    Timed(s, kScanForward, false, [&] {
      int64_t i = 0;
      for (int32_t got = s.First(out); got != -1; got = s.Next(out), ++i) CheckEntry(i, got, out);
      // CheckEntry has compared the entries met, so the count is what shows that none is missing
      // at the end.
      Expect(i == w_.n, "forward scan met %lld entries", static_cast<long long>(i));
    });
    Timed(s, kScanBackward, false, [&] {
      // With n = 3 the entries are checked at 2, 1 and 0, and a complete scan leaves i at -1.
      int64_t i = w_.n - 1;
      for (int32_t got = s.Last(out); got != -1; got = s.Previous(out), --i)
        CheckEntry(i, got, out);
      Expect(i == -1, "backward scan stopped before entry %lld", static_cast<long long>(i));
    });
    Timed(s, kSeekNextKey, false, [&] {
      for (size_t i = 0; i < Count(); ++i) {
        const int32_t got = s.NextKey(w_.query[i], out);
        const int32_t want = w_.queryNextRecord[i];
        // When no key follows, both numbers are -1 and the buffer holds no new key, so the
        // comparison of keys is skipped.
        Expect(got == want && (want == -1 || std::memcmp(out, w_.queryNext[i], kKeyLength) == 0),
               "next key after %s gave %d, not %d", w_.query[i], got, want);
      }
    });
  }

  // Erases by key and record together, since a repeated key alone does not name one entry. It must
  // follow Reads, which needs the full store.
  void DeleteRandom(Store& s) {
    Timed(s, kDeleteRandom, true, [&] {
      for (size_t i = 0; i < Count(); ++i)
        Expect(s.Erase(w_.deleted[i], w_.deletedRecord[i]), "delete of %s/%d failed", w_.deleted[i],
               w_.deletedRecord[i]);
    });
    char out[kKeyStride] = {};
    // The check for emptiness needs a phase of its own, because a store may set up its cursor in
    // BeginPhase; it is not timed.
    s.BeginPhase(false);
    Expect(s.First(out) == -1, "entries left after deleting them all");
    s.EndPhase();
  }

  // Needs an empty store. The entries arrive in the order in which a forward scan would return
  // them, so an insertion goes to the end of the index.
  void InsertSequential(Store& s) {
    Timed(s, kInsertSequential, true, [&] {
      for (size_t i = 0; i < Count(); ++i) s.Insert(w_.sorted[i], w_.sortedRecord[i]);
    });
    // Spot checks, not timed.
    char out[kKeyStride] = {};
    s.BeginPhase(false);
    Expect(s.First(out) == w_.sortedRecord.front(), "first entry after sequential insertion");
    Expect(s.Last(out) == w_.sortedRecord.back(), "last entry after sequential insertion");
    // At most 1000 lookups, so the check stays short for a large n.
    for (size_t i = 0; i < std::min<size_t>(Count(), 1000); ++i)
      Expect(s.Find(w_.query[i]) == w_.queryFirst[i], "find %s after sequential insertion",
             w_.query[i]);
    s.EndPhase();
  }

 private:
  size_t Count() const { return static_cast<size_t>(w_.n); }

  // Compares entry i of a scan, counted in ascending order for both directions. The range is
  // tested before the arrays are indexed, which also stops a store whose scan does not end.
  void CheckEntry(int64_t i, int32_t got, const char* key) {
    Expect(i >= 0 && i < w_.n, "scan went past %lld entries", static_cast<long long>(w_.n));
    const size_t at = static_cast<size_t>(i);
    Expect(got == w_.sortedRecord[at] && std::memcmp(key, w_.sorted[at], kKeyLength) == 0,
           "entry %lld of the scan is %d, not %d", static_cast<long long>(i), got,
           w_.sortedRecord[at]);
  }

  const Workload& w_;
  RunResult& r_;
};

// Runs in the child: random insertion, reads and deletion on one store, then sequential insertion
// on a second. Any exception passes to RunInChild.
RunResult RunConfig(const Config& c, const Workload& w, const std::string& dir) {
  RunResult result;
  // Free memory the parent left in the heap would let the store grow without
  // any new resident page; give it back first.
  ::malloc_trim(0);
  // The workload was built by the parent and is inherited through fork, so its memory belongs to
  // the baseline and not to the store's growth.
  const int64_t baseline = StatusKb("VmRSS");
  Runner run(w, result);
  const std::string first = dir + "/random", second = dir + "/sequential";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  {
    // The inner scope destroys the store, and with it any open files, before its directory is
    // removed and before the second store is made.
    auto store = c.make();
    store->Create(first, w.duplicates);
    run.InsertRandom(*store);
    // Height and file size are taken here, while the tree is full and before DeleteRandom empties
    // it.
    result.height = store->Height();
    result.fileBytes = store->FileBytes();
    if (c.readPhases) run.Reads(*store);
    run.DeleteRandom(*store);
  }
  std::filesystem::remove_all(first);
  {
    auto store = c.make();
    store->Create(second, w.duplicates);
    run.InsertSequential(*store);
    result.fileBytes = std::max(result.fileBytes, store->FileBytes());
  }
  std::filesystem::remove_all(second);
  // VmHWM is a high-water mark, so it covers both stores. The fields are in KiB: a rise from
  // 200,000 to 300,000 becomes 102,400,000 bytes, shown later as 97.7 MiB.
  result.peakGrowthBytes = (StatusKb("VmHWM") - baseline) * 1024;
  return result;
}

// Runs one configuration in a child process; false when it failed (its
// message is on stderr).
bool RunInChild(const Config& c, const Workload& w, const std::string& dir, RunResult& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // Text still in the stdio buffers would be copied by fork and printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    // Exit codes of the child: 0 for a result sent in full, 2 for an exception, 3 for a write that
    // failed or was short.
    int status = 0;
    try {
      const RunResult r = RunConfig(c, w, dir);
      // The result is a few hundred bytes and fits in the pipe's buffer, so the child need not
      // wait for the parent to read.
      status = ::write(fds[1], &r, sizeof r) == ssize_t(sizeof r) ? 0 : 3;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), e.what());
      status = 2;
    }
    // _exit does not flush stdio, so this must come first; it is used because the exit handlers
    // and static objects copied from the parent must not run here.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(fds[1]);
  // A read may return fewer bytes than asked for, so the loop goes on until the struct is full or
  // the pipe ends. The end is seen because the parent has closed its own copy of the writing side.
  ssize_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&out);
  for (ssize_t k; got < ssize_t(sizeof out) &&
                  (k = ::read(fds[0], bytes + got, sizeof out - size_t(got))) > 0;)
    got += k;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Repeated in the parent, since a child that threw or crashed has not cleaned up.
  std::filesystem::remove_all(dir);
  // A result counts if the child exited normally, with code 0, and sent all the bytes. On false,
  // out may be partly overwritten.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != ssize_t(sizeof out)) {
    std::fprintf(stderr, "%s: run failed (status %d)\n", c.name.c_str(), status);
    return false;
  }
  return true;
}

// ---- printing -------------------------------------------------------------------

void PrintTable(const char* title, const std::vector<Config>& configs,
                const std::vector<RunResult>& results) {
  const size_t karvo = 0;  // configs[0] is always Karvo
  std::printf("\n%s\n%-18s", title, "ns/op");
  for (const auto& c : configs) std::printf(" %10s", c.name.c_str());
  // The ratio columns: Karvo's time divided by each peer's.
  const std::string ratioHead = configs[karvo].name + " /";
  std::printf("   | %s", ratioHead.c_str());
  for (size_t i = 1; i < configs.size(); ++i) std::printf(" %9s", configs[i].name.c_str());
  std::printf("\n");
  for (int p = 0; p < kPhaseCount; ++p) {
    std::printf("%-18s", kPhaseNames[p]);
    for (const auto& r : results) {
      if (r.phase[p].nsPerOp < 0)
        std::printf(" %10s", "-");
      else
        std::printf(" %10.0f", r.phase[p].nsPerOp);
    }
    // The star takes its width from the argument, which leaves blanks as wide as the "karvo /"
    // heading above the ratios.
    std::printf("   | %*s", static_cast<int>(ratioHead.size()), "");
    for (size_t i = 1; i < results.size(); ++i) {
      const double k = results[karvo].phase[p].nsPerOp, peer = results[i].phase[p].nsPerOp;
      // A phase that was not run on either side has no ratio, and a peer time of 0 must not become
      // a divisor. Otherwise 500 ns against 1000 ns prints 0.50, so values below 1 favour Karvo.
      if (k < 0 || peer <= 0)
        std::printf(" %9s", "-");
      else
        std::printf(" %9.2f", k / peer);
    }
    std::printf("\n");
  }
  // value must return a std::string; that temporary lives until printf has returned, so c_str()
  // stays valid.
  auto row = [&](const char* name, auto value) {
    std::printf("%-18s", name);
    for (const auto& r : results) std::printf(" %10s", value(r).c_str());
    std::printf("\n");
  };
  auto mib = [](int64_t b) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", double(b) / (1 << 20));
    return std::string(t);
  };
  row("peak RSS +MiB", [&](const RunResult& r) { return mib(r.peakGrowthBytes); });
  row("files MiB", [&](const RunResult& r) { return mib(r.fileBytes); });
  // A height of 0 means that the store reports none.
  row("tree height",
      [&](const RunResult& r) { return r.height ? std::to_string(r.height) : std::string("-"); });

  std::printf("\nsystem calls per operation (reads + writes)\n%-18s", "");
  for (const auto& c : configs) std::printf(" %10s", c.name.c_str());
  std::printf("\n");
  for (int p = 0; p < kPhaseCount; ++p) {
    std::printf("%-18s", kPhaseNames[p]);
    for (const auto& r : results) {
      char t[32];
      if (r.phase[p].nsPerOp < 0)
        std::snprintf(t, sizeof t, "-");
      else
        std::snprintf(t, sizeof t, "%.2f+%.2f", r.phase[p].readsPerOp, r.phase[p].writesPerOp);
      std::printf(" %10s", t);
    }
    std::printf("\n");
  }
}

std::string DefaultDir() {
  // Next to the program, which lives in the build tree: the repository's
  // file system.
  std::error_code ec;
  // The link names the running program; if it cannot be read, the current directory is used.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string MakeTempDir(const std::string& base) {
  // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds the
  // real name. Removing the directory is left to the code that receives the name.
  std::string pattern = base + "/karvo-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw BenchFailure("cannot create a directory in " + base);
  return pattern;
}

std::vector<Config> Select(const std::vector<std::string>& names, Mode mode) {
  std::vector<Config> all = AllConfigs(mode), chosen;
  chosen.push_back(all[0]);  // Karvo always runs: every ratio is against it
  for (const auto& n : names) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Config& c) { return c.name == n; });
    if (it == all.end()) throw BenchFailure("no store named " + n);
    if (it != all.begin()) chosen.push_back(*it);
  }
  return chosen;
}

// Runs every configuration `repeat` times, the stores taking turns, and
// keeps each phase's fastest run: on a shared machine the other load only
// ever adds time.
bool RunAll(const std::vector<Config>& configs, const Workload& w, const std::string& dir,
            int repeat, std::vector<RunResult>& results) {
  // Entry i belongs to configs[i]; the printing code relies on the two having the same order and
  // length.
  results.assign(configs.size(), RunResult{});
  for (int round = 0; round < repeat; ++round) {
    for (size_t i = 0; i < configs.size(); ++i) {
      std::fprintf(stderr, "  %s, n = %lld%s, run %d ...\n", configs[i].name.c_str(),
                   static_cast<long long>(w.n), w.duplicates ? ", duplicates" : "", round + 1);
      RunResult r;
      if (!RunInChild(configs[i], w, MakeTempDir(dir), r)) return false;
      // The first round is taken whole, which is also where the height and file size come from.
      if (round == 0) {
        results[i] = r;
        continue;
      }
      // A phase is replaced as a unit, so its system calls belong to the run whose time is shown:
      // times of 900, 850 and 870 keep the second run's figures.
      for (int p = 0; p < kPhaseCount; ++p)
        if (r.phase[p].nsPerOp >= 0 && r.phase[p].nsPerOp < results[i].phase[p].nsPerOp)
          results[i].phase[p] = r.phase[p];
      // Memory goes the other way: the largest peak of the rounds is kept.
      results[i].peakGrowthBytes = std::max(results[i].peakGrowthBytes, r.peakGrowthBytes);
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  CLI::App app{"Runs one workload of 16-byte keys on Karvo and on peer stores, and prints ns/op "
               "and ratios."};
  int64_t n = 1'000'000;
  uint64_t seed = 1;
  std::string dir = DefaultDir();
  std::vector<std::string> stores;
  std::vector<int64_t> sizes;
  Mode mode;
  bool sweep = false;
  int64_t sweepMax = 10'000'000;
  bool uniqueOnly = false, duplicatesOnly = false;
  bool headerSync = false;
  int repeat = 1;
  app.add_option("--n", n, "entries per run")->check(CLI::Range(int64_t{1}, int64_t{20'000'000}));
  auto* sizesOption = app.add_option("--sizes", sizes, "several N, one table each (instead of --n)")
                          ->delimiter(',')
                          ->check(CLI::Range(int64_t{1}, int64_t{20'000'000}));
  app.add_flag("--sync", mode.sync,
               "every change flushed to the disk: karvo with KARVO_SYNC=1, lmdb with its syncs, "
               "sqlite with synchronous=FULL; writing phases only");
  app.add_flag("--transactions", mode.transactions,
               "each writing phase in one transaction: karvo_begin/karvo_commit, one lmdb write "
               "transaction, one sqlite transaction; with --sync, durable ones (karvo with "
               "KARVO_OPEN_DURABLE) against the same changes committed one by one");
  app.add_option("--seed", seed, "seed of the workload");
  app.add_option("--dir", dir, "where the temporary files go")->check(CLI::ExistingDirectory);
  app.add_option("--stores", stores, "stores to run (karvo always runs); default all of the mode")
      ->delimiter(',');
  app.add_option("--repeat", repeat, "runs of each store; each phase reports its fastest")
      ->check(CLI::Range(1, 100));
  app.add_flag("--sweep", sweep, "run N = 10^4, 10^5, ... up to --sweep-max instead of one N")
      ->excludes(sizesOption);
  app.add_option("--sweep-max", sweepMax, "largest N of the sweep");
  app.add_flag("--unique-only", uniqueOnly, "only the workload of distinct keys");
  app.add_flag("--duplicates-only", duplicatesOnly, "only the workload with 30% repeated keys");
  app.add_flag("--header-sync", headerSync, "compare ways to write the header through, then stop");
  CLI11_PARSE(app, argc, argv);

  if (headerSync) return RunHeaderSync(MakeTempDir(dir), n) ? 0 : 1;
  if (stores.empty())
    for (const auto& c : AllConfigs(mode)) stores.push_back(c.name);
  const std::vector<Config> configs = Select(stores, mode);
  if (sizes.empty()) sizes.push_back(n);
  std::vector<bool> workloads;
  if (!duplicatesOnly) workloads.push_back(false);
  if (!uniqueOnly) workloads.push_back(true);

  const char* commits = mode.transactions
                            ? (mode.sync ? "each writing phase one transaction, flushed to the disk"
                                         : "each writing phase one transaction, no flushes")
                            : (mode.sync ? "every change flushed to the disk" : "no flushes");
  std::printf("karvo_bench: 16-byte keys, seed %llu, fastest of %d run(s), %s, files under %s\n",
              static_cast<unsigned long long>(seed), repeat, commits, dir.c_str());
  if (!sweep) {
    for (int64_t size : sizes) {
      for (bool duplicates : workloads) {
        const Workload w = MakeWorkload(size, duplicates, seed);
        std::vector<RunResult> results;
        if (!RunAll(configs, w, dir, repeat, results)) return 1;
        char title[128];
        std::snprintf(title, sizeof title, "N = %lld, %s%s%s", static_cast<long long>(size),
                      duplicates ? "30% repeated keys" : "distinct keys",
                      mode.transactions ? ", transactions" : "", mode.sync ? ", sync" : "");
        PrintTable(title, configs, results);
        std::fflush(stdout);
      }
    }
    return 0;
  }
  sizes.clear();
  for (int64_t s = 10'000; s <= sweepMax; s *= 10) sizes.push_back(s);
  for (bool duplicates : workloads) {
    std::vector<std::vector<RunResult>> bySize;
    for (int64_t s : sizes) {
      const Workload w = MakeWorkload(s, duplicates, seed);
      bySize.emplace_back();
      if (!RunAll(configs, w, dir, repeat, bySize.back())) return 1;
    }
    for (size_t c = 0; c < configs.size(); ++c) {
      std::printf("\n%s, %s: ns/op by N\n%-18s", configs[c].name.c_str(),
                  duplicates ? "30% repeated keys" : "distinct keys", "");
      for (int64_t s : sizes) std::printf(" %10lld", static_cast<long long>(s));
      std::printf("\n");
      for (int p = 0; p < kPhaseCount; ++p) {
        std::printf("%-18s", kPhaseNames[p]);
        for (size_t i = 0; i < sizes.size(); ++i) {
          const double v = bySize[i][c].phase[p].nsPerOp;
          if (v < 0)
            std::printf(" %10s", "-");
          else
            std::printf(" %10.0f", v);
        }
        std::printf("\n");
      }
      std::printf("%-18s", "tree height");
      for (size_t i = 0; i < sizes.size(); ++i) std::printf(" %10d", bySize[i][c].height);
      std::printf("\n%-18s", "peak RSS +MiB");
      for (size_t i = 0; i < sizes.size(); ++i)
        std::printf(" %10.1f", double(bySize[i][c].peakGrowthBytes) / (1 << 20));
      std::printf("\n%-18s", "files MiB");
      for (size_t i = 0; i < sizes.size(); ++i)
        std::printf(" %10.1f", double(bySize[i][c].fileBytes) / (1 << 20));
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace karvo_bench

// An exception from Main, such as an unknown store name, becomes one line on stderr and exit
// status 1.
int main(int argc, char** argv) {
  try {
    return karvo_bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvo_bench: %s\n", e.what());
    return 1;
  }
}
