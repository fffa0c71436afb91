#include "workload.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace karvo_bench {
namespace {

// A bijection of 64-bit values (the splitmix64 finaliser): distinct inputs
// give distinct keys, so hits and misses never collide.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// 16 lowercase hex digits: text without zero bytes whose byte order is the
// order of the value.
void WriteKey(uint64_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = kKeyLength - 1; i >= 0; --i) {
    out[i] = kDigits[value & 15];
    value >>= 4;
  }
  out[kKeyLength] = 0;
}

template <typename T>
void Shuffle(std::vector<T>& v, std::mt19937_64& rng) {
  std::shuffle(v.begin(), v.end(), rng);
}

}  // namespace

Workload MakeWorkload(int64_t n, bool duplicates, uint64_t seed) {
  Workload w;
  w.n = n;
  w.duplicates = duplicates;
  w.distinct = duplicates ? std::max<int64_t>(1, n * 7 / 10) : n;
  std::mt19937_64 rng(seed ^ (duplicates ? 0x5bd1e995ULL : 0));

  std::vector<uint64_t> value(static_cast<size_t>(w.distinct));
  w.keyText.resize(static_cast<size_t>(w.distinct) * kKeyStride);
  for (int64_t k = 0; k < w.distinct; ++k) {
    value[size_t(k)] = Mix(static_cast<uint64_t>(k) ^ seed);
    WriteKey(value[size_t(k)], w.keyText.data() + size_t(k) * kKeyStride);
  }
  w.missText.resize(static_cast<size_t>(n) * kKeyStride);
  for (int64_t i = 0; i < n; ++i)
    WriteKey(Mix((static_cast<uint64_t>(i) + (1ULL << 40)) ^ seed),
             w.missText.data() + size_t(i) * kKeyStride);

  // Every distinct key once, then the repeats; shuffled, so that record
  // numbers (insertion order) and key order are unrelated.
  w.entryKey.resize(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r)
    w.entryKey[size_t(r)] = static_cast<uint32_t>(
        r < w.distinct ? r : static_cast<int64_t>(rng() % uint64_t(w.distinct)));
  Shuffle(w.entryKey, rng);

  // Distinct keys in key order, then each key's entries in record order:
  // the order an index keeps, equal keys standing in insertion order.
  std::vector<uint32_t> byValue(static_cast<size_t>(w.distinct));
  std::iota(byValue.begin(), byValue.end(), 0u);
  std::sort(byValue.begin(), byValue.end(),
            [&](uint32_t a, uint32_t b) { return value[a] < value[b]; });
  std::vector<int64_t> start(static_cast<size_t>(w.distinct) + 1, 0);
  for (uint32_t k : w.entryKey) ++start[k + 1];
  std::vector<int64_t> rankStart(static_cast<size_t>(w.distinct) + 1, 0);
  for (int64_t i = 0; i < w.distinct; ++i)
    rankStart[size_t(i) + 1] = rankStart[size_t(i)] + start[byValue[size_t(i)] + 1];
  std::vector<int64_t> fill(static_cast<size_t>(w.distinct));
  for (int64_t i = 0; i < w.distinct; ++i) fill[byValue[size_t(i)]] = rankStart[size_t(i)];
  w.sortedRecords.resize(static_cast<size_t>(n));
  w.firstRecord.assign(static_cast<size_t>(w.distinct), -1);
  for (int64_t r = 0; r < n; ++r) {
    const uint32_t k = w.entryKey[size_t(r)];
    if (w.firstRecord[k] < 0) w.firstRecord[k] = static_cast<int32_t>(r);
    w.sortedRecords[size_t(fill[k]++)] = static_cast<uint32_t>(r);
  }
  w.nextKey.assign(static_cast<size_t>(w.distinct), -1);
  for (int64_t i = 0; i + 1 < w.distinct; ++i)
    w.nextKey[byValue[size_t(i)]] = static_cast<int32_t>(byValue[size_t(i) + 1]);

  // Lookups pick entries at random, so a repeated key is asked as often as
  // it is stored.
  w.queries.resize(static_cast<size_t>(n));
  for (auto& q : w.queries) q = w.entryKey[rng() % uint64_t(n)];
  w.deleteOrder.resize(static_cast<size_t>(n));
  std::iota(w.deleteOrder.begin(), w.deleteOrder.end(), 0u);
  Shuffle(w.deleteOrder, rng);
  return w;
}

}  // namespace karvo_bench
