// The benchmark's workload: N entries of 16-byte keys, each with the record
// number of its place in the random insertion order, laid out as one stream
// of inputs and expected answers per phase, so that a phase walks its
// arrays in order and the harness adds no cache misses of its own. Built
// once in the parent process, before the stores run in their children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace karvo_bench {

inline constexpr int kKeyLength = 16;
// Keys are kept with a zero byte after them so that they can be passed to
// the C exports as text.
inline constexpr int kKeyStride = kKeyLength + 1;

// n keys of kKeyStride bytes each.
struct KeyList {
  std::vector<char> text;
  const char* operator[](size_t i) const { return text.data() + i * kKeyStride; }
  char* At(size_t i) { return text.data() + i * kKeyStride; }
};

struct Workload {
  int64_t n = 0;
  bool duplicates = false;
  int64_t distinct = 0;  // number of distinct keys
  // Random insertion: entry r, with record number r, has key inserted[r].
  KeyList inserted;
  // The entries in index order (equal keys in record order): the answers of
  // the scans, and the input of the sequential insertion.
  KeyList sorted;
  std::vector<int32_t> sortedRecord;
  // Lookups of stored keys, picked at random among the entries: the first
  // record of the key, and the first entry of the next greater key (-1 and
  // an empty key when there is none).
  KeyList query;
  std::vector<int32_t> queryFirst;
  KeyList queryNext;
  std::vector<int32_t> queryNextRecord;
  KeyList miss;  // keys that are never stored
  // Random deletion of every entry.
  KeyList deleted;
  std::vector<int32_t> deletedRecord;
};

// A bijection of 64-bit values (the splitmix64 finaliser): distinct inputs
// give distinct keys, so hits and misses never collide.
uint64_t Mix(uint64_t x);
// The key of value: kKeyLength lowercase hex digits, whose byte order is the
// order of the value, and a zero byte after them (kKeyStride bytes in all).
void WriteKey(uint64_t value, char* out);

// With duplicates, 30% of the entries repeat a key of the other 70%.
Workload MakeWorkload(int64_t n, bool duplicates, uint64_t seed);

}  // namespace karvo_bench
