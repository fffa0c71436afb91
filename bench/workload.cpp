/*
 * Builds a benchmark's inputs together with the answers expected for them. Numbers are scrambled
 * and written as hex text, then shuffled into an insertion order. A counting pass over that order
 * gives the sorted layout, from which the lookups and their successors are copied. Misses and
 * deletions come last, and everything follows from the size, the duplicates flag and the seed.
 */
#include "workload.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

namespace karvo_bench {

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Text without zero bytes, so that the exports can take it.
void WriteKey(uint64_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Fills from the last digit back, lowest four bits first; leading zeros stay, so 0x1f ends in
  // "001f" and text order matches numeric order.
  for (int i = kKeyLength - 1; i >= 0; --i) {
    out[i] = kDigits[value & 15];
    value >>= 4;
  }
  out[kKeyLength] = 0;
}

namespace {

KeyList MakeList(int64_t n) {
  KeyList list;
  list.text.assign(static_cast<size_t>(n) * kKeyStride, 0);
  return list;
}

}  // namespace

Workload MakeWorkload(int64_t n, bool duplicates, uint64_t seed) {
  Workload w;
  w.n = n;
  w.duplicates = duplicates;
  // With n = 10 this gives 7; n = 1 would give 0, and the floor of 1 keeps the modulo below from
  // dividing by zero.
  w.distinct = duplicates ? std::max<int64_t>(1, n * 7 / 10) : n;
  const size_t count = static_cast<size_t>(n), distinct = static_cast<size_t>(w.distinct);
  // One generator serves every random step in turn, so an added or moved draw changes all later
  // ones.
  std::mt19937_64 rng(seed ^ (duplicates ? 0x5bd1e995ULL : 0));

  std::vector<uint64_t> value(distinct);
  for (size_t k = 0; k < distinct; ++k) value[k] = Mix(k ^ seed);

  // Every distinct key once, then the repeats; shuffled, so that record
  // numbers (insertion order) and key order are unrelated.
  std::vector<uint32_t> keyOf(count);
  for (size_t r = 0; r < count; ++r)
    keyOf[r] = static_cast<uint32_t>(r < distinct ? r : rng() % distinct);
  std::shuffle(keyOf.begin(), keyOf.end(), rng);
  w.inserted = MakeList(n);
  for (size_t r = 0; r < count; ++r) WriteKey(value[keyOf[r]], w.inserted.At(r));

  // Distinct keys in key order, then each key's entries in record order:
  // the order an index keeps, equal keys standing in insertion order.
  std::vector<uint32_t> byValue(distinct);
  std::iota(byValue.begin(), byValue.end(), 0u);
  std::sort(byValue.begin(), byValue.end(),
            [&](uint32_t a, uint32_t b) { return value[a] < value[b]; });
  std::vector<size_t> entries(distinct, 0), rank(distinct), firstAt(distinct);
  for (uint32_t k : keyOf) ++entries[k];
  size_t at = 0;
  // Running totals: if the two smallest keys have 2 and 1 entries, they start at 0 and 2, and the
  // third at 3.
  for (size_t i = 0; i < distinct; ++i) {
    rank[byValue[i]] = i;
    firstAt[byValue[i]] = at;
    at += entries[byValue[i]];
  }
  std::vector<size_t> fill = firstAt;
  w.sorted = MakeList(n);
  w.sortedRecord.resize(count);
  // Records are visited in ascending order, so equal keys land in record order without a stable
  // sort.
  for (size_t r = 0; r < count; ++r) {
    const size_t p = fill[keyOf[r]]++;
    std::memcpy(w.sorted.At(p), w.inserted[r], kKeyStride);
    w.sortedRecord[p] = static_cast<int32_t>(r);
  }

  w.query = MakeList(n);
  w.queryFirst.resize(count);
  w.queryNext = MakeList(n);
  w.queryNextRecord.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // Drawing an entry, not a key, makes repeated keys proportionally more frequent.
    const uint32_t k = keyOf[rng() % count];
    std::memcpy(w.query.At(i), w.sorted[firstAt[k]], kKeyStride);
    w.queryFirst[i] = w.sortedRecord[firstAt[k]];
    if (rank[k] + 1 < distinct) {
      const size_t next = firstAt[byValue[rank[k] + 1]];
      std::memcpy(w.queryNext.At(i), w.sorted[next], kKeyStride);
      w.queryNextRecord[i] = w.sortedRecord[next];
    } else {
      w.queryNextRecord[i] = -1;
    }
  }
  w.miss = MakeList(n);
  // Inputs from 2^40 up lie beyond the 32-bit key numbers used above, so no miss equals a stored
  // key.
  for (size_t i = 0; i < count; ++i) WriteKey(Mix((i + (1ULL << 40)) ^ seed), w.miss.At(i));

  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  w.deleted = MakeList(n);
  w.deletedRecord.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(w.deleted.At(i), w.inserted[order[i]], kKeyStride);
    w.deletedRecord[i] = static_cast<int32_t>(order[i]);
  }
  return w;
}

}  // namespace karvo_bench
