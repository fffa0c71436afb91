// The handle interface against the thirteen exports, per call, on one warm
// index of 200,000 entries (finds, and scans one entry a call or in
// batches); and lookups from 1, 2 and 4 threads, each on a read-only handle
// of its own over the same file (shared locks), to show that handles do not
// serialise each other. Then a walk that deletes every entry it meets, over
// 32,000 entries with distinct keys and under one key, by the cursor and by
// key and record: each step after a change costs a descent, so the two
// shapes should cost about the same.
//
//   build-bench/bench/handles_bench [--benchmark_repetitions=3 ...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "karvo.h"

namespace {

constexpr int kEntries = 200'000;
constexpr int kKeyLength = 16;

std::string KeyOf(int64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "key%012d", static_cast<int>(i * 7919 % kEntries));
  return text;
}

// The index every benchmark reads, built once.
const std::string& IndexPath() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "karvo-handles-bench.idx").string();
    if (karvo_create(p.c_str(), kKeyLength, 1) != KARVO_OK) std::abort();
    KarvoIndex* ix = nullptr;
    if (karvo_open(p.c_str(), 0, 0, &ix) != KARVO_OK) std::abort();
    for (int i = 0; i < kEntries; ++i) {
      const std::string key = KeyOf(i);
      if (karvo_add(ix, key.data(), key.size(), i) != KARVO_OK) std::abort();
    }
    karvo_close(ix);
    return p;
  }();
  return path;
}

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int64_t i = 0; i < kEntries; ++i) keys.push_back(KeyOf(i * 13 + 5));
  return keys;
}

void ExportsFind(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  if (BTOPENINDEX(IndexPath().c_str()) != KARVO_TRUE) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BTFINDKEY(keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
  BTCLOSEINDEX();
}

void HandleFind(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  KarvoIndex* ix = nullptr;
  if (karvo_open(IndexPath().c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) != KARVO_OK) std::abort();
  size_t i = 0;
  int32_t record = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvo_find(ix, keys[i].data(), keys[i].size(), &record));
    if (++i == keys.size()) i = 0;
  }
  karvo_close(ix);
}

// Each thread its own read-only handle: lookups per second should grow with
// the threads as far as the machine's cores go.
void HandleFindThreads(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  KarvoIndex* ix = nullptr;
  if (karvo_open(IndexPath().c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) != KARVO_OK) std::abort();
  size_t i = static_cast<size_t>(state.thread_index()) * 1000;
  int32_t record = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvo_find(ix, keys[i].data(), keys[i].size(), &record));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  karvo_close(ix);
}

constexpr int kWalkEntries = 32'000;

// A fresh index for one walk: distinct keys, or one key for every entry.
KarvoIndex* WalkIndex(bool oneKey) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "karvo-walk-bench.idx").string();
  KarvoIndex* ix = nullptr;
  if (karvo_create(path.c_str(), kKeyLength, 0) != KARVO_OK) std::abort();
  if (karvo_open(path.c_str(), 0, 0, &ix) != KARVO_OK) std::abort();
  for (int i = 0; i < kWalkEntries; ++i) {
    const std::string key = oneKey ? std::string("city") : KeyOf(i);
    if (karvo_add(ix, key.data(), key.size(), i) != KARVO_OK) std::abort();
  }
  return ix;
}

// Arguments: one key (1) or distinct keys (0); delete at the cursor (1) or
// by key and record (0). Each iteration walks the whole index once.
void WalkAndDelete(benchmark::State& state) {
  const bool oneKey = state.range(0) != 0;
  const bool atCursor = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    KarvoIndex* ix = WalkIndex(oneKey);
    KarvoCursor* c = nullptr;
    if (karvo_cursor_open(ix, &c) != KARVO_OK) std::abort();
    state.ResumeTiming();
    int met = 0;
    char key[kKeyLength];
    int32_t record = 0;
    while (karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0) == KARVO_OK) {
      ++met;
      if (atCursor) {
        if (karvo_cursor_delete(c) != KARVO_OK) std::abort();
      } else {
        if (karvo_cursor_entry(c, key, sizeof key, &record) != KARVO_OK) std::abort();
        if (karvo_delete(ix, key, sizeof key, record) != KARVO_OK) std::abort();
      }
    }
    if (met != kWalkEntries) std::abort();
    state.PauseTiming();
    karvo_cursor_close(c);
    karvo_close(ix);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWalkEntries);
}

// Scans, per entry: the exports' BTGETNEXTINDEX, a cursor's move and entry
// per entry, and a cursor's batch reads of state.range(0) entries a call.
// Each starts again from the first entry at the end.
void ExportsScan(benchmark::State& state) {
  if (BTOPENINDEX(IndexPath().c_str()) != KARVO_TRUE) std::abort();
  char key[kKeyLength + 1];
  BTGETFIRSTKEY(key);
  for (auto _ : state)
    if (BTGETNEXTINDEX(key) == -1) BTGETFIRSTKEY(key);
  BTCLOSEINDEX();
}

void CursorScanMoves(benchmark::State& state) {
  KarvoIndex* ix = nullptr;
  KarvoCursor* c = nullptr;
  if (karvo_open(IndexPath().c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) != KARVO_OK ||
      karvo_cursor_open(ix, &c) != KARVO_OK)
    std::abort();
  char key[kKeyLength];
  int32_t record = 0;
  for (auto _ : state) {
    if (karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0) != KARVO_OK)
      karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0);
    benchmark::DoNotOptimize(karvo_cursor_entry(c, key, sizeof key, &record));
  }
  karvo_cursor_close(c);
  karvo_close(ix);
}

void CursorScanBatch(benchmark::State& state) {
  KarvoIndex* ix = nullptr;
  KarvoCursor* c = nullptr;
  if (karvo_open(IndexPath().c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) != KARVO_OK ||
      karvo_cursor_open(ix, &c) != KARVO_OK)
    std::abort();
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<char> keys(n * kKeyLength);
  std::vector<int32_t> records(n);
  int64_t entries = 0;
  for (auto _ : state) {
    size_t got = 0;
    if (karvo_cursor_read(c, KARVO_MOVE_NEXT, keys.data(), records.data(), n, &got) != KARVO_OK)
      karvo_cursor_read(c, KARVO_MOVE_NEXT, keys.data(), records.data(), n, &got);
    benchmark::DoNotOptimize(records.data());
    entries += static_cast<int64_t>(got);
  }
  // Entries per second, inverted: the time per entry.
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  karvo_cursor_close(c);
  karvo_close(ix);
}

BENCHMARK(ExportsScan);
BENCHMARK(CursorScanMoves);
BENCHMARK(CursorScanBatch)->Arg(16)->Arg(128)->Arg(1024);
BENCHMARK(ExportsFind);
BENCHMARK(HandleFind);
BENCHMARK(HandleFindThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(WalkAndDelete)
    ->ArgNames({"one_key", "at_cursor"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  IndexPath();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(IndexPath());
  std::filesystem::remove(std::filesystem::temp_directory_path() / "karvo-walk-bench.idx");
  return 0;
}
