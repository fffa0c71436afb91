// An index file image read straight from its bytes, never through the
// library's block store: the header fields, the entries in key order of a
// sound tree, and every record number and key a node block could hand out,
// sound or not.
// Header-only, so that fuzz targets can use it without the test framework.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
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

// Likewise every key field of every node block.
inline std::set<std::string> KeysOfImage(const std::vector<uint8_t>& image) {
  std::set<std::string> keys;
  const ImageHeader h = HeaderOfImage(image);
  if (!h.usableLayout()) return keys;
  const size_t slots = static_cast<size_t>((kBlock - 5) / h.entryLength);
  for (size_t block = kBlock; block + kBlock <= image.size(); block += kBlock) {
    for (size_t i = 0; i < slots; ++i) {
      const auto* at = image.data() + block + 5 + i * static_cast<size_t>(h.entryLength);
      keys.emplace(reinterpret_cast<const char*>(at), static_cast<size_t>(h.keyLength));
    }
  }
  return keys;
}

// The entries of the tree in key order, by an in-order walk of the image.
// Meant for images a verifier has passed; on others it stops at 100 levels,
// at a block outside the image and at a count that does not fit the block.
inline std::vector<Entry> EntriesOfImage(const std::vector<uint8_t>& image) {
  std::vector<Entry> out;
  const ImageHeader h = HeaderOfImage(image);
  if (!h.usableLayout()) return out;
  const size_t kl = static_cast<size_t>(h.keyLength);
  const size_t el = static_cast<size_t>(h.entryLength);
  struct Walker {
    const std::vector<uint8_t>& image;
    size_t kl, el;
    std::vector<Entry>& out;
    void Visit(int32_t block, int level) {
      if (level > 100 || block < 2) return;
      const size_t base = static_cast<size_t>(block - 1) * kBlock;
      // A root that was never written reads as an empty leaf.
      if (base + kBlock > image.size()) return;
      const size_t n = image[base];
      if (5 + n * el > kBlock) return;
      auto child = [&](size_t j) {
        return static_cast<int32_t>(LittleEndianAt(image, base + 1 + j * el, 4));
      };
      for (size_t j = 0; j <= n; ++j) {
        if (child(j) != 0) Visit(child(j), level + 1);
        if (j == n) break;
        const size_t at = base + 5 + j * el;
        out.push_back({std::string(reinterpret_cast<const char*>(image.data() + at), kl),
                       static_cast<int32_t>(LittleEndianAt(image, at + kl, 4))});
      }
    }
  } walker{image, kl, el, out};
  walker.Visit(h.rootNode, 1);
  return out;
}

}  // namespace karvo::reliability
