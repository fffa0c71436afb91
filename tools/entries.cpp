/*
 * Fills, sorts and thins a table of fixed-size entries, with each entry's source line number in a
 * parallel vector. Entry i is the run of stride_ bytes at i * stride_ together with lines_[i], so
 * both vectors must grow, move and shrink in step; size() looks at lines_ alone. Entries are
 * appended in input order. SortStable then brings equal keys side by side, which FirstDuplicate
 * and DropDuplicates rely on, since they compare neighbours only.
 */
#include "entries.h"

#include <algorithm>
#include <cstring>

#include "progress.h"
#include "tool.h"

namespace karvo::tool {

void EntryTable::Reserve(size_t n) {
  bytes_.reserve(n * static_cast<size_t>(stride_));
  lines_.reserve(n);
}

void EntryTable::Add(std::span<const uint8_t> key, int32_t record, uint64_t line) {
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.resize(bytes_.size() + toolkit::kRecordLength);
  toolkit::PutI32(std::span<uint8_t>(bytes_).last(toolkit::kRecordLength), 0, record);
  lines_.push_back(line);
}

void EntryTable::AddKeyRecord(std::span<const uint8_t> keyRecord, uint64_t line) {
  bytes_.insert(bytes_.end(), keyRecord.begin(), keyRecord.end());
  lines_.push_back(line);
}

bool EntryTable::Sorted() const {
  for (size_t i = 1; i < size(); ++i) {
    if (toolkit::CompareKeys(Key(i - 1), Key(i)) > 0) return false;
  }
  return true;
}

void EntryTable::SortStable(Progress* progress) {
  // Input already in order costs one pass of comparisons and no progress display. Keys of length
  // zero are all equal, so their order stands.
  if (keyLength_ == 0 || Sorted()) return;
  if (progress != nullptr) progress->Begin("sorting", size());
  // The first eight key bytes, big-endian, decide most comparisons without
  // touching the entry bytes.
  struct Item {
    uint64_t prefix;
    uint32_t index;
  };
  const size_t prefixLength = std::min<size_t>(8, static_cast<size_t>(keyLength_));
  std::vector<Item> items(size());
  for (size_t i = 0; i < size(); ++i) {
    uint64_t prefix = 0;
    const uint8_t* key = Key(i).data();
    // Keys under eight bytes are padded with zeros: 41 42 43 becomes 0x4142430000000000. All keys
    // share one length, so the padding cannot change their order.
    for (size_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < prefixLength ? key[k] : 0);
    items[i] = Item{prefix, static_cast<uint32_t>(i)};
  }
  const size_t restLength = static_cast<size_t>(keyLength_) - prefixLength;
  const uint8_t* base = bytes_.data();
  const size_t stride = static_cast<size_t>(stride_);
  // Record numbers are not compared: equal keys count as equal, and the stable sort leaves them in
  // input order.
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (restLength == 0) return false;
    return std::memcmp(base + a.index * stride + prefixLength,
                       base + b.index * stride + prefixLength, restLength) < 0;
  });
  std::vector<uint8_t> sorted(bytes_.size());
  std::vector<uint64_t> lines(size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::memcpy(sorted.data() + i * stride, base + items[i].index * stride, stride);
    lines[i] = lines_[items[i].index];
    if (progress != nullptr) progress->Update(i + 1);
  }
  bytes_.swap(sorted);
  lines_.swap(lines);
  if (progress != nullptr) progress->End();
}

std::optional<size_t> EntryTable::FirstDuplicate() const {
  for (size_t i = 1; i < size(); ++i) {
    if (toolkit::CompareKeys(Key(i - 1), Key(i)) == 0) return i;
  }
  return std::nullopt;
}

size_t EntryTable::DropDuplicates() {
  if (size() == 0) return 0;
  const size_t stride = static_cast<size_t>(stride_);
  size_t kept = 1;
  for (size_t i = 1; i < size(); ++i) {
    // The comparison is with the last kept entry. For keys A, A, B the second A is skipped, B
    // moves to slot 1, kept ends at 2 and one entry is dropped.
    if (toolkit::CompareKeys(Key(kept - 1), Key(i)) == 0) continue;
    if (kept != i) {
      std::memmove(bytes_.data() + kept * stride, bytes_.data() + i * stride, stride);
      lines_[kept] = lines_[i];
    }
    ++kept;
  }
  const size_t dropped = size() - kept;
  bytes_.resize(kept * stride);
  lines_.resize(kept);
  return dropped;
}

}  // namespace karvo::tool
