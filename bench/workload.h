// The benchmark's workload: N entries of 16-byte keys, each with the record
// number of its place in the random insertion order, and every answer the
// phases check against (first record of a key, the next distinct key, the
// entries in index order). Built once in the parent process, before the
// stores run in their children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace karvo_bench {

inline constexpr int kKeyLength = 16;
// Keys are kept with a zero byte after them so that they can be passed to
// the C exports as text.
inline constexpr int kKeyStride = kKeyLength + 1;

struct Workload {
  int64_t n = 0;
  bool duplicates = false;
  int64_t distinct = 0;          // number of distinct keys
  std::vector<char> keyText;     // distinct keys, kKeyStride bytes each
  std::vector<char> missText;    // n keys that are never stored
  // Entry r (record number r) has distinct key entryKey[r]; the random
  // insertion phase adds the entries in record order.
  std::vector<uint32_t> entryKey;
  std::vector<uint32_t> sortedRecords;  // records in index order
  std::vector<int32_t> firstRecord;     // per distinct key: its first entry
  // Per distinct key: the next greater distinct key, or -1.
  std::vector<int32_t> nextKey;
  std::vector<uint32_t> queries;        // distinct keys to look up, n of them
  std::vector<uint32_t> deleteOrder;    // a permutation of the records

  const char* Key(uint32_t k) const { return keyText.data() + size_t{k} * kKeyStride; }
  const char* EntryKey(uint32_t record) const { return Key(entryKey[record]); }
  const char* Miss(int64_t i) const { return missText.data() + size_t(i) * kKeyStride; }
};

// With duplicates, 30% of the entries repeat a key of the other 70%.
Workload MakeWorkload(int64_t n, bool duplicates, uint64_t seed);

}  // namespace karvo_bench
