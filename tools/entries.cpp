/*
 * Turns keys of varying length into a packed table of equal-sized entries, ordered by unsigned key
 * bytes. RawEntries collects the input, and FitEntries then gives every key the same length and
 * moves it into an EntryTable. SortStable has to run before FirstDuplicate, DropDuplicates or
 * MergeSorted, because these look only at neighbouring entries or at the front entry of each side.
 * The line number travels with its entry through every step.
 */
#include "entries.h"

#include <algorithm>
#include <cstring>

#include "progress.h"
#include "tool.h"

namespace karvo::tool {

void RawEntries::Add(std::string_view key, int32_t record, uint32_t line) {
  keys.append(key);
  // The end of this key is also the start of the next, so keyStart stays one longer than records:
  // after "ab" and "c" it holds 0, 2, 3.
  keyStart.push_back(keys.size());
  records.push_back(record);
  lines.push_back(line);
}

std::optional<size_t> RawEntries::CommonKeyLength() const {
  // No entries gives no length, which differs from 0, the result when every key is empty.
  if (size() == 0) return std::nullopt;
  const size_t first = Key(0).size();
  for (size_t i = 1; i < size(); ++i) {
    if (Key(i).size() != first) return std::nullopt;
  }
  return first;
}

void EntryTable::Reserve(size_t n) {
  bytes_.reserve(n * static_cast<size_t>(stride_));
  lines_.reserve(n);
}

void EntryTable::Add(std::span<const uint8_t> key, int32_t record, uint32_t line) {
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  // The cast keeps the bits of a negative number, and the lowest byte goes first: 258 is stored as
  // 02 01 00 00, -1 as FF FF FF FF.
  const uint32_t r = static_cast<uint32_t>(record);
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(r >> shift));
  lines_.push_back(line);
}

void EntryTable::AddKeyRecord(std::span<const uint8_t> keyRecord, uint32_t line) {
  bytes_.insert(bytes_.end(), keyRecord.begin(), keyRecord.end());
  lines_.push_back(line);
}

bool EntryTable::Sorted() const {
  for (size_t i = 1; i < size(); ++i) {
    if (std::memcmp(Key(i - 1).data(), Key(i).data(), static_cast<size_t>(keyLength_)) > 0)
      return false;
  }
  return true;
}

void EntryTable::SortStable(Progress* progress) {
  // With key length 0 all keys are equal; input already in order skips the item list and the
  // second copy.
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
    // Filled from the top, with zeros after a short key, so that integer order equals byte order:
    // "AB" gives 0x4142000000000000. All keys have one length, so the zeros cannot make different
    // keys look equal.
    for (size_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < prefixLength ? key[k] : 0);
    items[i] = Item{prefix, static_cast<uint32_t>(i)};
  }
  const size_t restLength = static_cast<size_t>(keyLength_) - prefixLength;
  const uint8_t* base = bytes_.data();
  const size_t stride = static_cast<size_t>(stride_);
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // The prefix held the whole key, so the keys are equal and stable_sort keeps their order.
    if (restLength == 0) return false;
    return std::memcmp(base + a.index * stride + prefixLength,
                       base + b.index * stride + prefixLength, restLength) < 0;
  });
  std::vector<uint8_t> sorted(bytes_.size());
  std::vector<uint32_t> lines(size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::memcpy(sorted.data() + i * stride, base + items[i].index * stride, stride);
    lines[i] = lines_[items[i].index];
    if (progress != nullptr) progress->Update(i + 1);
  }
  // base points into the old bytes, so the swap must wait until every entry is copied.
  bytes_.swap(sorted);
  lines_.swap(lines);
  if (progress != nullptr) progress->End();
}

std::optional<size_t> EntryTable::FirstDuplicate() const {
  for (size_t i = 1; i < size(); ++i) {
    if (std::memcmp(Key(i - 1).data(), Key(i).data(), static_cast<size_t>(keyLength_)) == 0)
      return i;
  }
  return std::nullopt;
}

size_t EntryTable::DropDuplicates() {
  if (size() == 0) return 0;
  const size_t stride = static_cast<size_t>(stride_);
  size_t kept = 1;
  for (size_t i = 1; i < size(); ++i) {
    // Compares with the last entry kept. For keys A, A, B the second A is skipped, B moves to slot
    // 1, and 1 is returned.
    if (std::memcmp(bytes_.data() + (kept - 1) * stride, Key(i).data(),
                    static_cast<size_t>(keyLength_)) == 0)
      continue;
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

EntryTable FitEntries(const RawEntries& raw, int keyLength, const std::string& source,
                      size_t* cut) {
  EntryTable table(keyLength);
  table.Reserve(raw.size());
  std::vector<uint8_t> key(static_cast<size_t>(keyLength));
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string_view k = raw.Key(i);
    // The count is added to, not reset, so the caller sets its starting value.
    if (k.size() > key.size() && cut != nullptr) {
      k = k.substr(0, key.size());
      ++*cut;
    }
    if (k.size() > key.size()) {
      Fail(kExitUsage, source + ": line " + std::to_string(raw.lines[i]) + ": key is " +
                           Counted(static_cast<int64_t>(k.size()), "byte", "bytes") +
                           ", longer than the key length " + std::to_string(keyLength));
    }
    // An empty buffer may have a null data pointer, so nothing is copied for key length 0.
    // Otherwise the blanks also overwrite what a longer previous key left behind.
    if (!key.empty()) {
      std::memcpy(key.data(), k.data(), k.size());
      std::memset(key.data() + k.size(), ' ', key.size() - k.size());
    }
    table.Add(key, raw.records[i], raw.lines[i]);
  }
  return table;
}

}  // namespace karvo::tool

namespace karvo::tool {

EntryTable MergeSorted(const EntryTable& a, const EntryTable& b) {
  EntryTable out(a.keyLength());
  out.Reserve(a.size() + b.size());
  const size_t length = static_cast<size_t>(a.keyLength());
  size_t i = 0, j = 0;
  // When one side runs out, the other is copied to its end. The bounds are tested before Key is
  // called, so neither side is read past its last entry.
  while (i < a.size() || j < b.size()) {
    // b's entry goes first only when its key is strictly smaller.
    const bool takeB = i == a.size() || (j < b.size() && length > 0 &&
                                         std::memcmp(b.Key(j).data(), a.Key(i).data(), length) < 0);
    if (takeB) {
      out.AddKeyRecord(b.KeyRecord(j), b.Line(j));
      ++j;
    } else {
      out.AddKeyRecord(a.KeyRecord(i), a.Line(i));
      ++i;
    }
  }
  return out;
}

}  // namespace karvo::tool
