// An index file image read straight from its bytes, never through the
// library's block store: the header fields, the entries in key order of a
// sound tree, and every record number and key a node block could hand out,
// sound or not.
// Header-only, so that fuzz targets can use it without the test framework.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reliability/index_model.h"
#include "storage/format.h"

namespace karvo::reliability {

inline constexpr int kBlock = 1024;

inline uint32_t LittleEndianAt(const std::vector<uint8_t>& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

struct ImageHeader {
  bool present = false;  // the image holds a whole first block
  int keyLength = 0;
  int entryLength = 0;
  int order = 0;
  bool uniqueKeys = false;
  int32_t rootNode = 0;
  // A node layout the library reads: the format module's own rule, so that
  // the images this bounds are exactly those the library opens.
  bool usableLayout() const {
    storage::HeaderFields fields;
    fields.keyLength = static_cast<int16_t>(keyLength);
    fields.entryLength = static_cast<int16_t>(entryLength);
    fields.order = static_cast<int16_t>(order);
    return present && storage::LayoutUsable(fields);
  }
};

inline ImageHeader HeaderOfImage(const std::vector<uint8_t>& image) {
  ImageHeader h;
  if (image.size() < kBlock) return h;
  h.present = true;
  h.order = static_cast<int16_t>(LittleEndianAt(image, 0, 2));
  h.keyLength = static_cast<int16_t>(LittleEndianAt(image, 2, 2));
  h.entryLength = static_cast<int16_t>(LittleEndianAt(image, 4, 2));
  h.uniqueKeys = LittleEndianAt(image, 6, 2) != 0;
  h.rootNode = static_cast<int32_t>(LittleEndianAt(image, 8, 4));
  return h;
}

// Every value that stands, or could stand, in a record field of a node
// block: the library hands out no other record number from this image.
inline std::set<int32_t> RecordsOfImage(const std::vector<uint8_t>& image) {
  std::set<int32_t> records;
  const ImageHeader h = HeaderOfImage(image);
  if (!h.usableLayout()) return records;
  const size_t slots = static_cast<size_t>((kBlock - 5) / h.entryLength);
  for (size_t block = kBlock; block + kBlock <= image.size(); block += kBlock) {
    for (size_t i = 0; i < slots; ++i) {
      const size_t at =
          block + 5 + i * static_cast<size_t>(h.entryLength) + static_cast<size_t>(h.keyLength);
      records.insert(static_cast<int32_t>(LittleEndianAt(image, at, 4)));
    }
  }
  return records;
}

// Likewise every key field of every node block, as views into the image
// (which must outlive the set), for membership tests. Built in one pass
// into a hash table sized from the image, so that the many fields holding
// the same bytes cost neither memory nor a comparison each.
class KeyFieldSet {
 public:
  explicit KeyFieldSet(const std::vector<uint8_t>& image) {
    const ImageHeader h = HeaderOfImage(image);
    if (!h.usableLayout()) return;
    const size_t slots = static_cast<size_t>((kBlock - 5) / h.entryLength);
    const size_t fields = (image.size() / kBlock - 1) * slots;
    size_t size = 16;
    while (size < 2 * fields) size *= 2;
    table_.resize(size);
    for (size_t block = kBlock; block + kBlock <= image.size(); block += kBlock) {
      for (size_t i = 0; i < slots; ++i) {
        const auto* at = image.data() + block + 5 + i * static_cast<size_t>(h.entryLength);
        Insert({reinterpret_cast<const char*>(at), static_cast<size_t>(h.keyLength)});
      }
    }
  }

  bool Contains(std::string_view key) const {
    if (table_.empty()) return false;
    for (size_t i = Hash(key) & (table_.size() - 1);; i = (i + 1) & (table_.size() - 1)) {
      if (table_[i].data() == nullptr) return false;
      if (table_[i] == key) return true;
    }
  }

 private:
  // Of the first and the last 8 bytes at most: keys that differ mostly
  // differ there, and a long key costs no more than a short one.
  static uint64_t Hash(std::string_view key) {
    uint64_t h = 14695981039346656037u ^ key.size();
    const size_t head = std::min<size_t>(key.size(), 8);
    const size_t tail = std::min<size_t>(key.size() - head, 8);
    for (size_t i = 0; i < head; ++i) h = (h ^ static_cast<unsigned char>(key[i])) * 1099511628211u;
    for (size_t i = key.size() - tail; i < key.size(); ++i)
      h = (h ^ static_cast<unsigned char>(key[i])) * 1099511628211u;
    return h;
  }
  void Insert(std::string_view key) {
    for (size_t i = Hash(key) & (table_.size() - 1);; i = (i + 1) & (table_.size() - 1)) {
      if (table_[i].data() == nullptr) {
        table_[i] = key;
        return;
      }
      if (table_[i] == key) return;
    }
  }

  std::vector<std::string_view> table_;  // a view with no data: a free slot
};

// Calls f(key, record) for each entry of the tree in key order, by an
// in-order walk of the image, the key as it stands in the image; the walk
// stops when f returns false. Meant for images a verifier has passed; on
// others it stops at 100 levels, at a block outside the image and at a
// count that does not fit the block.
template <typename F>
void ForEachEntryOfImage(const std::vector<uint8_t>& image, F f) {
  const ImageHeader h = HeaderOfImage(image);
  if (!h.usableLayout()) return;
  const size_t kl = static_cast<size_t>(h.keyLength);
  const size_t el = static_cast<size_t>(h.entryLength);
  struct Walker {
    const std::vector<uint8_t>& image;
    size_t kl, el;
    F& f;
    // False once f asked to stop.
    bool Visit(int32_t block, int level) {
      if (level > 100 || block < 2) return true;
      const size_t base = static_cast<size_t>(block - 1) * kBlock;
      // A root that was never written reads as an empty leaf.
      if (base + kBlock > image.size()) return true;
      const size_t n = image[base];
      if (5 + n * el > kBlock) return true;
      auto child = [&](size_t j) {
        return static_cast<int32_t>(LittleEndianAt(image, base + 1 + j * el, 4));
      };
      for (size_t j = 0; j <= n; ++j) {
        if (child(j) != 0 && !Visit(child(j), level + 1)) return false;
        if (j == n) break;
        const size_t at = base + 5 + j * el;
        const std::string_view key(reinterpret_cast<const char*>(image.data() + at), kl);
        if (!f(key, static_cast<int32_t>(LittleEndianAt(image, at + kl, 4)))) return false;
      }
      return true;
    }
  } walker{image, kl, el, f};
  walker.Visit(h.rootNode, 1);
}

// The entries of the tree in key order (see ForEachEntryOfImage).
inline std::vector<Entry> EntriesOfImage(const std::vector<uint8_t>& image) {
  std::vector<Entry> out;
  ForEachEntryOfImage(image, [&](std::string_view key, int32_t record) {
    out.push_back({std::string(key), record});
    return true;
  });
  return out;
}

// EntriesOfImage(image) == entries, without building the image's entries.
inline bool ImageHoldsEntries(const std::vector<uint8_t>& image,
                              const std::vector<Entry>& entries) {
  size_t i = 0;
  bool same = true;
  ForEachEntryOfImage(image, [&](std::string_view key, int32_t record) {
    same = i < entries.size() && entries[i].key == key && entries[i].record == record;
    ++i;
    return same;
  });
  return same && i == entries.size();
}

}  // namespace karvo::reliability
