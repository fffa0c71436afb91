// Key order of the in-memory models the tests compare the index with: keys
// compare as unsigned bytes, and a model keeps its entries sorted by key
// with equal keys in the order they were added. Header-only, so that fuzz
// targets can use it without the test framework.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace karvo::testing {

// std::string compares its chars as unsigned char does (char_traits<char>).
inline bool KeyLess(const std::string& a, const std::string& b) { return a.compare(b) < 0; }

// The first entry whose key is not smaller than `key`; `Entry` has a
// std::string member `key`.
template <typename Entry>
size_t LowerBound(const std::vector<Entry>& entries, const std::string& key) {
  return static_cast<size_t>(
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const Entry& e, const std::string& k) { return KeyLess(e.key, k); }) -
      entries.begin());
}

// The first entry whose key is greater than `key`: where a new entry with
// that key goes.
template <typename Entry>
size_t UpperBound(const std::vector<Entry>& entries, const std::string& key) {
  return static_cast<size_t>(
      std::upper_bound(entries.begin(), entries.end(), key,
                       [](const std::string& k, const Entry& e) { return KeyLess(k, e.key); }) -
      entries.begin());
}

template <typename Entry>
bool HoldsKey(const std::vector<Entry>& entries, const std::string& key) {
  const size_t at = LowerBound(entries, key);
  return at < entries.size() && entries[at].key == key;
}

}  // namespace karvo::testing
