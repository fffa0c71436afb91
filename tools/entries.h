// Entries on their way into a new index: fitted to one key length, sorted
// stably and built into a tree. Keys and record numbers are kept in one flat run of bytes, in the
// node's own key-then-record layout, so a million entries cost one
// allocation and sort fast.
// Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::tool {

class Progress;

// Entries fitted to a key length: entry i is keyLength key bytes and the
// record number as 4 little-endian bytes.
class EntryTable {
 public:
  explicit EntryTable(int keyLength) : keyLength_(keyLength), stride_(keyLength + 4) {}

  int keyLength() const { return keyLength_; }
  size_t size() const { return lines_.size(); }
  std::span<const uint8_t> KeyRecord(size_t i) const {
    return {bytes_.data() + i * static_cast<size_t>(stride_), static_cast<size_t>(stride_)};
  }
  std::span<const uint8_t> Key(size_t i) const { return KeyRecord(i).first(keyLength_); }
  uint64_t Line(size_t i) const { return lines_[i]; }

  void Reserve(size_t n);
  // Drops every entry, keeping the memory for the next ones.
  void Clear() {
    bytes_.clear();
    lines_.clear();
  }
  // Bytes the entries take: key, record number and line of each.
  size_t Footprint() const { return bytes_.size() + lines_.size() * sizeof(uint64_t); }
  // REQUIRES: key.size() == keyLength.
  void Add(std::span<const uint8_t> key, int32_t record, uint64_t line);
  void AddKeyRecord(std::span<const uint8_t> keyRecord, uint64_t line);

  bool Sorted() const;
  // Sorts by key, keeping entries with equal keys in their present order.
  void SortStable(Progress* progress);
  // Index of the first entry whose key equals the one before it, if any.
  // REQUIRES: sorted.
  std::optional<size_t> FirstDuplicate() const;
  // Keeps the first entry of every key; returns how many were dropped.
  // REQUIRES: sorted.
  size_t DropDuplicates();

 private:
  int keyLength_;
  int stride_;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> lines_;
};

}  // namespace karvo::tool
