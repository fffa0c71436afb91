// sharing_bench: what opening an index for sharing costs, and what several
// processes on one index get done.
//
// First, on one warm index of N entries with 16-byte keys: finds of stored
// keys, and one-change commits (an add of a new key, then its delete), on an
// exclusive handle and on a handle opened for sharing, which takes and lets
// go of the file around every call; finds also inside one read transaction.
// For each: ns per call, and the read and write system calls per call as the
// kernel counts them for the process (/proc/self/io: syscr, syscw).
//
// Then 1 writer process (one-change commits, alternately adding and
// deleting keys) with 1, 4 and 8 reader processes (finds, each call its own
// read) on the same index for S seconds each: calls per second on each side,
// the calls refused as busy, and the longest single call any process saw.
//
//   sharing_bench [--entries 200000] [--changes 20000] [--seconds 5] [--readers 1,4,8] [--dir DIR]
//   strace -c -f sharing_bench --shared-only ...   (the system calls of the shared calls)
//
// scripts/bench-sharing.sh builds it in Release and runs it.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "karvo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyLength = 16;
constexpr int kWaitMs = 10000;

std::string KeyOf(int64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull));
  return text;
}

// The read and write system calls this process has made so far.
struct Io {
  int64_t reads = 0, writes = 0;
};
Io IoNow() {
  Io io;
  std::ifstream in("/proc/self/io");
  for (std::string name; in >> name;) {
    int64_t value = 0;
    in >> value;
    if (name == "syscr:") io.reads = value;
    if (name == "syscw:") io.writes = value;
  }
  return io;
}

[[noreturn]] void Die(const char* what, KarvoStatus status, KarvoIndex* index = nullptr) {
  std::fprintf(stderr, "sharing_bench: %s: %s %s\n", what, karvo_status_message(status),
               index != nullptr ? karvo_error_detail(index) : "");
  std::exit(1);
}

void Check(KarvoStatus status, const char* what, KarvoIndex* index = nullptr) {
  if (status != KARVO_OK) Die(what, status, index);
}

KarvoIndex* Open(const std::string& path, unsigned flags) {
  KarvoIndex* index = nullptr;
  Check(karvo_open(path.c_str(), flags, kWaitMs, &index), "karvo_open");
  return index;
}

void Build(const std::string& path, int64_t entries) {
  Check(karvo_create(path.c_str(), kKeyLength, 1), "karvo_create");
  KarvoIndex* index = Open(path, 0);
  Check(karvo_begin(index), "karvo_begin", index);
  for (int64_t i = 0; i < entries; ++i) {
    const std::string key = KeyOf(i);
    Check(karvo_add(index, key.data(), key.size(), static_cast<int32_t>(i)), "karvo_add", index);
  }
  Check(karvo_commit(index), "karvo_commit", index);
  Check(karvo_close(index), "karvo_close");
}

// ---- one handle, one process ------------------------------------------------

struct PerCall {
  double ns = 0, reads = 0, writes = 0;
};

template <typename Call>
PerCall Measure(int64_t calls, Call call) {
  const Io before = IoNow();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < calls; ++i) call(i);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const Io after = IoNow();
  const auto per = [&](int64_t n) { return static_cast<double>(n) / static_cast<double>(calls); };
  return {ns / static_cast<double>(calls), per(after.reads - before.reads),
          per(after.writes - before.writes)};
}

struct Row {
  const char* name;
  PerCall exclusive, shared;
};

// Finds of stored keys in a scrambled order, warm; on a read transaction
// when `inRead`.
PerCall Finds(KarvoIndex* index, int64_t entries, bool inRead) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) keys.push_back(KeyOf(i * 7919 % entries));
  auto find = [&](int64_t i) {
    int32_t record = 0;
    const std::string& key = keys[static_cast<size_t>(i)];
    Check(karvo_find(index, key.data(), key.size(), &record), "karvo_find", index);
  };
  if (inRead) Check(karvo_begin_read(index), "karvo_begin_read", index);
  for (int64_t i = 0; i < entries; ++i) find(i);  // warms the cache
  const PerCall result = Measure(entries, find);
  if (inRead) Check(karvo_commit(index), "karvo_commit", index);
  return result;
}

// Adds of `changes` new keys, each its own commit; then their deletes.
std::pair<PerCall, PerCall> Changes(KarvoIndex* index, int64_t entries, int64_t changes) {
  auto key = [&](int64_t i) { return KeyOf(entries + i); };
  const PerCall adds = Measure(changes, [&](int64_t i) {
    const std::string k = key(i);
    Check(karvo_add(index, k.data(), k.size(), static_cast<int32_t>(i)), "karvo_add", index);
  });
  const PerCall deletes = Measure(changes, [&](int64_t i) {
    const std::string k = key(i);
    Check(karvo_delete(index, k.data(), k.size(), static_cast<int32_t>(i)), "karvo_delete", index);
  });
  return {adds, deletes};
}

void OneHandle(const std::string& path, int64_t entries, int64_t changes, bool sharedOnly) {
  std::vector<Row> rows = {{"find", {}, {}},
                           {"find, in one read transaction", {}, {}},
                           {"add (a one-change commit)", {}, {}},
                           {"delete (a one-change commit)", {}, {}}};
  for (bool shared : {false, true}) {
    if (sharedOnly && !shared) continue;
    KarvoIndex* index = Open(path, shared ? KARVO_OPEN_SHARED : 0u);
    PerCall Row::*side = shared ? &Row::shared : &Row::exclusive;
    rows[0].*side = Finds(index, entries, false);
    rows[1].*side = Finds(index, entries, true);
    const auto [adds, deletes] = Changes(index, entries, changes);
    rows[2].*side = adds;
    rows[3].*side = deletes;
    Check(karvo_close(index), "karvo_close");
  }
  std::printf("\n%lld entries, 16-byte keys; %lld adds and deletes\n\n",
              static_cast<long long>(entries), static_cast<long long>(changes));
  std::printf("| call | exclusive ns | shared ns | shared / exclusive | exclusive reads, writes "
              "| shared reads, writes |\n|---|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    if (sharedOnly)
      std::printf("| %s | | %.0f | | | %.2f, %.2f |\n", r.name, r.shared.ns, r.shared.reads,
                  r.shared.writes);
    else
      std::printf("| %s | %.0f | %.0f | %.2f | %.2f, %.2f | %.2f, %.2f |\n", r.name, r.exclusive.ns,
                  r.shared.ns, r.shared.ns / r.exclusive.ns, r.exclusive.reads, r.exclusive.writes,
                  r.shared.reads, r.shared.writes);
  }
  std::fflush(stdout);
}

// ---- one writer, several readers -------------------------------------------

struct Counters {
  std::atomic<int64_t> calls{0}, busy{0}, longestNs{0};
};
struct Board {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  Counters writer, readers;
};

void NoteCall(Counters& c, Clock::time_point start, KarvoStatus status) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  int64_t seen = c.longestNs.load();
  while (ns > seen && !c.longestNs.compare_exchange_weak(seen, ns)) {
  }
  if (status == KARVO_ERR_LOCKED)
    ++c.busy;
  else
    ++c.calls;
}

[[noreturn]] void Writer(const std::string& path, int64_t entries, Board& board) {
  KarvoIndex* index = Open(path, KARVO_OPEN_SHARED);
  ++board.ready;
  while (board.ready.load() >= 0 && !board.stop) ::usleep(100);
  for (int64_t i = 0; !board.stop; ++i) {
    // Adds a new key, deletes it on the next call: the index keeps its size.
    const std::string key = KeyOf(entries + i / 2);
    const Clock::time_point start = Clock::now();
    const KarvoStatus status = i % 2 == 0 ? karvo_add(index, key.data(), key.size(), 1)
                                          : karvo_delete(index, key.data(), key.size(), 1);
    NoteCall(board.writer, start, status);
    if (status == KARVO_ERR_LOCKED)
      --i;  // the same change again
    else if (status != KARVO_OK)
      Die("a writer's change", status, index);
  }
  karvo_close(index);
  ::_exit(0);
}

[[noreturn]] void Reader(const std::string& path, int64_t entries, uint64_t seed, Board& board) {
  KarvoIndex* index = Open(path, KARVO_OPEN_SHARED | KARVO_OPEN_READ_ONLY);
  std::mt19937_64 random(seed);
  ++board.ready;
  while (board.ready.load() >= 0 && !board.stop) ::usleep(100);
  while (!board.stop) {
    const std::string key = KeyOf(static_cast<int64_t>(random() % static_cast<uint64_t>(entries)));
    int32_t record = 0;
    const Clock::time_point start = Clock::now();
    const KarvoStatus status = karvo_find(index, key.data(), key.size(), &record);
    NoteCall(board.readers, start, status);
    if (status != KARVO_OK && status != KARVO_ERR_LOCKED) Die("a reader's find", status, index);
  }
  karvo_close(index);
  ::_exit(0);
}

void Together(const std::string& path, int64_t entries, int readers, int seconds) {
  void* memory =
      ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) Die("mmap", KARVO_ERR_NO_MEMORY);
  Board& board = *new (memory) Board{};
  std::vector<pid_t> children;
  std::fflush(stdout);  // not to be printed again by the children
  for (int r = 0; r <= readers; ++r) {
    const pid_t pid = ::fork();
    if (pid < 0) Die("fork", KARVO_ERR_NO_MEMORY);
    if (pid == 0) {
      if (r == 0) Writer(path, entries, board);
      Reader(path, entries, static_cast<uint64_t>(r), board);
    }
    children.push_back(pid);
  }
  // All start at once, once every one has its handle; one that failed to
  // open (it said why) ends the run.
  bool clean = true;
  while (clean && board.ready.load() < readers + 1) {
    ::usleep(1000);
    for (pid_t pid : children) clean = clean && ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  board.ready = -1;
  if (clean) ::sleep(static_cast<unsigned>(seconds));
  board.stop = true;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid)
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const auto perSecond = [&](const Counters& c) {
    return static_cast<double>(c.calls.load()) / seconds;
  };
  std::printf("| 1 | %d | %.0f | %.0f | %.0f | %lld, %lld | %.1f | %.1f |%s\n", readers,
              perSecond(board.writer), perSecond(board.readers), perSecond(board.readers) / readers,
              static_cast<long long>(board.writer.busy.load()),
              static_cast<long long>(board.readers.busy.load()),
              static_cast<double>(board.writer.longestNs.load()) / 1e6,
              static_cast<double>(board.readers.longestNs.load()) / 1e6,
              clean ? "" : " (a process failed)");
  std::fflush(stdout);
  ::munmap(memory, sizeof(Board));
}

int Main(int argc, char** argv) {
  CLI::App app{"sharing_bench: an exclusive handle against one opened for sharing, and one "
               "writer with reader processes"};
  int64_t entries = 200000, changes = 20000;
  int seconds = 5;
  std::vector<int> readers = {1, 4, 8};
  std::string dir = ".";
  app.add_option("--entries", entries, "entries of the index")->check(CLI::PositiveNumber);
  app.add_option("--changes", changes, "one-change commits of each kind timed")
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "seconds of each writer-and-readers run")
      ->check(CLI::PositiveNumber);
  app.add_option("--readers", readers, "reader processes beside the writer, one run each")
      ->delimiter(',');
  app.add_option("--dir", dir, "directory of the index (removed at the end)");
  bool sharedOnly = false;
  app.add_flag("--shared-only", sharedOnly,
               "only the shared handle's calls, no processes (to count its system calls under "
               "strace -c)");
  CLI11_PARSE(app, argc, argv);

  const std::string path = dir + "/sharing-bench.idx";
  Build(path, entries);
  OneHandle(path, entries, changes, sharedOnly);
  if (sharedOnly) readers.clear();
  if (!readers.empty())
    std::printf(
        "\n%d seconds each; each writer's call one commit, each reader's call one find\n\n"
        "| writers | readers | writer calls/s | reader calls/s (all) | reader calls/s (each) "
        "| refused as busy (writer, readers) | writer's longest call, ms | readers' longest "
        "call, ms |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n",
        seconds);
  for (int r : readers) Together(path, entries, std::max(r, 1), seconds);
  (void)std::remove(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sharing_bench: %s\n", e.what());
    return 1;
  }
}
