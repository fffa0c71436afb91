// Entries on their way into a new index: read from text or a dump (keys of
// any length), then fitted to one key length, sorted stably and built into
// a tree. Keys and record numbers are kept in one flat run of bytes, in the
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

// Entries as read, before the key length is known.
struct RawEntries {
  std::string keys;                 // the key bytes of all entries, in order
  std::vector<size_t> keyStart{0};  // entry i's key is [keyStart[i], keyStart[i+1])
  std::vector<int32_t> records;
  std::vector<uint32_t> lines;  // the input line each entry came from

  size_t size() const { return records.size(); }
  std::string_view Key(size_t i) const {
    return std::string_view(keys).substr(keyStart[i], keyStart[i + 1] - keyStart[i]);
  }
  void Add(std::string_view key, int32_t record, uint32_t line);
  // The length every key has, if they all have the same one.
  std::optional<size_t> CommonKeyLength() const;
};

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
  uint32_t Line(size_t i) const { return lines_[i]; }

  void Reserve(size_t n);
  // REQUIRES: key.size() == keyLength.
  void Add(std::span<const uint8_t> key, int32_t record, uint32_t line);
  void AddKeyRecord(std::span<const uint8_t> keyRecord, uint32_t line);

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
  std::vector<uint32_t> lines_;
};

// Fits raw keys to keyLength: shorter keys are padded with blanks as the
// library pads them; a longer key ends the subcommand (the tool never cuts
// data silently) unless `cut` is given: then it is cut, as the library cuts
// keys, and counted there.
EntryTable FitEntries(const RawEntries& raw, int keyLength, const std::string& source,
                      size_t* cut = nullptr);

// The entries of a and b in key order; for equal keys those of a first, each
// side in its own order.
// REQUIRES: both sorted, of the same key length.
EntryTable MergeSorted(const EntryTable& a, const EntryTable& b);

}  // namespace karvo::tool
