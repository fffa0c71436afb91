// An index file image as the tests read and build it: little-endian fields,
// the header, node blocks, the tree's entries in key order, the free chain,
// and whole images written from a description of their nodes.
//
// The layout is written down here a second time, apart from the library's
// format module, so that a field the library moves or a byte order it
// changes fails a test instead of passing through both sides unseen. The
// one rule taken from the library is which node layouts it serves
// (storage::LayoutUsable): what the tests bound by it must be exactly what
// the library opens.
//
// Header-only and free of the test framework, so that the fuzz targets use
// it as the tests do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/format.h"

namespace karvo::testing {

inline constexpr int kBlock = 1024;
inline constexpr char kSignatureText[] = "ZEB Btree Ver 01";
// Levels a walk of a file follows before it takes the file for damaged.
inline constexpr int kWalkLevels = 100;

// ---- little-endian fields of any byte container (vector, string, array) --

template <typename Bytes>
uint16_t U16At(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) |
                               (static_cast<uint8_t>(b.at(at + 1)) << 8));
}

template <typename Bytes>
int32_t I32At(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (size_t k = 4; k-- > 0;) v = (v << 8) | static_cast<uint8_t>(b.at(at + k));
  return static_cast<int32_t>(v);
}

template <typename Bytes>
void PutU16(Bytes& b, size_t at, uint16_t v) {
  using Byte = typename Bytes::value_type;
  b.at(at) = static_cast<Byte>(v & 0xff);
  b.at(at + 1) = static_cast<Byte>(v >> 8);
}

template <typename Bytes>
void PutI32(Bytes& b, size_t at, int32_t v) {
  using Byte = typename Bytes::value_type;
  const auto u = static_cast<uint32_t>(v);
  for (size_t k = 0; k < 4; ++k) b.at(at + k) = static_cast<Byte>((u >> (8 * k)) & 0xff);
}

// ---- offsets -------------------------------------------------------------

// Where block n (from 1) starts in the file.
inline size_t BlockStart(int32_t block) { return static_cast<size_t>(block - 1) * kBlock; }

inline size_t EntryLength(int keyLength) { return static_cast<size_t>(keyLength) + 8; }
// Offsets inside a node block of an index with this key length: entry i
// (from 1), its record number, and child j (0 to the count).
inline size_t EntryOffset(int keyLength, int i) {
  return 5 + static_cast<size_t>(i - 1) * EntryLength(keyLength);
}
inline size_t RecordOffset(int keyLength, int i) {
  return EntryOffset(keyLength, i) + static_cast<size_t>(keyLength);
}
inline size_t ChildOffset(int keyLength, int j) {
  return 1 + static_cast<size_t>(j) * EntryLength(keyLength);
}

// The order a new index of this key length gets: half the entries that fit
// a block, at most 49.
inline int16_t OrderFor(int keyLength) {
  return static_cast<int16_t>(std::min(1019 / (keyLength + 8) / 2, 49));
}

// ---- keys ----------------------------------------------------------------

// Text fitted as the library stores a key: cut to keyLength or padded with
// blanks.
inline std::string Fit(std::string_view text, int keyLength) {
  std::string key(text.substr(0, static_cast<size_t>(keyLength)));
  key.resize(static_cast<size_t>(keyLength), ' ');
  return key;
}

// A key without its blank padding.
inline std::string Trimmed(std::string key) {
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

// The key text of number k: three digits, so that text order is number order.
inline std::string NumKey(int k) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", k);
  return text;
}

// ---- header --------------------------------------------------------------

struct HeaderImage {
  int16_t order = 0;
  int16_t keyLength = 0;
  int16_t entryLength = 0;
  uint16_t uniqueKeys = 0;
  int32_t rootNode = 0;
  int32_t nextNewNode = 0;
  int32_t freeListHead = 0;
  uint16_t nodesInUse = 0;
  int32_t keyCount = 0;
  friend bool operator==(const HeaderImage&, const HeaderImage&) = default;

  // A node layout the library reads, by the library's own rule.
  bool usableLayout() const {
    storage::HeaderFields fields;
    fields.keyLength = keyLength;
    fields.entryLength = entryLength;
    fields.order = order;
    return storage::LayoutUsable(fields);
  }
};

inline void PrintTo(const HeaderImage& h, std::ostream* out) {
  *out << "{order " << h.order << ", keyLength " << h.keyLength << ", entryLength " << h.entryLength
       << ", uniqueKeys " << h.uniqueKeys << ", rootNode " << h.rootNode << ", nextNewNode "
       << h.nextNewNode << ", freeListHead " << h.freeListHead << ", nodesInUse " << h.nodesInUse
       << ", keyCount " << h.keyCount << "}";
}

// The header fields of a file image; all zero (no usable layout) when the
// image does not hold a whole first block.
inline HeaderImage HeaderOfImage(const std::vector<uint8_t>& image) {
  HeaderImage h;
  if (image.size() < kBlock) return h;
  h.order = static_cast<int16_t>(U16At(image, 0));
  h.keyLength = static_cast<int16_t>(U16At(image, 2));
  h.entryLength = static_cast<int16_t>(U16At(image, 4));
  h.uniqueKeys = U16At(image, 6);
  h.rootNode = I32At(image, 8);
  h.nextNewNode = I32At(image, 12);
  h.freeListHead = I32At(image, 16);
  h.nodesInUse = U16At(image, 20);
  h.keyCount = I32At(image, 22);
  return h;
}

// ---- nodes ---------------------------------------------------------------

// One entry as a test writes and reads it: the key text without its blank
// padding, the record number and the right child.
struct EntryImage {
  std::string key;
  int32_t record = 0;
  int32_t child = 0;
  friend bool operator==(const EntryImage&, const EntryImage&) = default;
};

struct NodeImage {
  int32_t child0 = 0;
  std::vector<EntryImage> entries;
  friend bool operator==(const NodeImage&, const NodeImage&) = default;
};

inline void PrintTo(const EntryImage& entry, std::ostream* out) {
  *out << "'" << entry.key << "'/" << entry.record;
  if (entry.child != 0) *out << "->" << entry.child;
}

inline void PrintTo(const NodeImage& node, std::ostream* out) {
  *out << "{child0 " << node.child0 << ":";
  for (const EntryImage& entry : node.entries) {
    *out << " ";
    PrintTo(entry, out);
  }
  *out << "}";
}

// A node given as its keys (without padding), their record numbers and its
// children, child 0 to child n.
inline NodeImage Node(const std::vector<std::string>& keys, const std::vector<int32_t>& records,
                      const std::vector<int32_t>& children) {
  NodeImage node;
  node.child0 = children.empty() ? 0 : children[0];
  for (size_t i = 0; i < keys.size(); ++i) {
    node.entries.push_back({keys[i], i < records.size() ? records[i] : 0,
                            i + 1 < children.size() ? children[i + 1] : 0});
  }
  return node;
}
// A leaf: every child 0.
inline NodeImage LeafNode(const std::vector<std::string>& keys,
                          const std::vector<int32_t>& records) {
  return Node(keys, records, {});
}
// A leaf of number keys, each with its own number as record number.
inline NodeImage Leaf(const std::vector<int>& keys) {
  NodeImage node;
  for (int k : keys) node.entries.push_back({NumKey(k), k, 0});
  return node;
}
// An inner node of number keys: child 0, then (key, right child) pairs; each
// entry's record number is its key's number.
inline NodeImage Inner(int32_t child0, const std::vector<std::pair<int, int32_t>>& entries) {
  NodeImage node;
  node.child0 = child0;
  for (const auto& [k, child] : entries) node.entries.push_back({NumKey(k), k, child});
  return node;
}

// Whether the count byte of a 1024-byte block names no more entries than fit.
inline bool CountFits(const std::vector<uint8_t>& block, int keyLength) {
  return block.size() == kBlock &&
         5 + static_cast<size_t>(block[0]) * EntryLength(keyLength) <= kBlock;
}

// The 1024 bytes of a block read as a node: the entries its count names, as
// far as they fit; a block of any other size reads as child 0 -1 and no
// entries.
inline NodeImage NodeOfBytes(const std::vector<uint8_t>& block, int keyLength) {
  if (block.size() != kBlock) return NodeImage{-1, {}};
  NodeImage node;
  node.child0 = I32At(block, 1);
  const size_t kl = static_cast<size_t>(keyLength);
  for (int i = 1; i <= block[0]; ++i) {
    const size_t at = EntryOffset(keyLength, i);
    if (at + EntryLength(keyLength) > kBlock) break;  // a count no block can hold
    node.entries.push_back({Trimmed(std::string(block.begin() + static_cast<long>(at),
                                                block.begin() + static_cast<long>(at + kl))),
                            I32At(block, at + kl), I32At(block, at + kl + 4)});
  }
  return node;
}

// Block n of an image, or nothing when the image does not hold all of it.
inline std::vector<uint8_t> BlockOfImage(const std::vector<uint8_t>& image, int32_t block) {
  if (block < 1 || BlockStart(block) + kBlock > image.size()) return {};
  const auto from = image.begin() + static_cast<long>(BlockStart(block));
  return {from, from + kBlock};
}

// ---- the tree and the free chain -----------------------------------------

// Calls f(key, record) for each entry of the tree in key order, by an
// in-order walk of the image, the key as it stands in the image (padding
// included); the walk stops when f returns false. Meant for images a
// verifier has passed; on others it stops at kWalkLevels levels, at a block
// outside the image and at a count that does not fit the block, and reads
// nothing when the header's layout is not one the library serves.
template <typename F>
void ForEachEntryOfImage(const std::vector<uint8_t>& image, F f) {
  const HeaderImage h = HeaderOfImage(image);
  if (!h.usableLayout()) return;
  const size_t kl = static_cast<size_t>(h.keyLength);
  const size_t el = static_cast<size_t>(h.entryLength);
  struct Walker {
    const std::vector<uint8_t>& image;
    size_t kl, el;
    F& f;
    // False once f asked to stop.
    bool Visit(int32_t block, int level) {
      if (level > kWalkLevels || block < 2) return true;
      const size_t base = BlockStart(block);
      // A root that was never written reads as an empty leaf.
      if (base + kBlock > image.size()) return true;
      const size_t n = image[base];
      if (5 + n * el > kBlock) return true;
      auto child = [&](size_t j) { return I32At(image, base + 1 + j * el); };
      for (size_t j = 0; j <= n; ++j) {
        if (child(j) != 0 && !Visit(child(j), level + 1)) return false;
        if (j == n) break;
        const size_t at = base + 5 + j * el;
        const std::string_view key(reinterpret_cast<const char*>(image.data() + at), kl);
        if (!f(key, I32At(image, at + kl))) return false;
      }
      return true;
    }
  } walker{image, kl, el, f};
  walker.Visit(h.rootNode, 1);
}

// Every (key, record) of the tree in key order, keys without their padding
// (see ForEachEntryOfImage).
inline std::vector<std::pair<std::string, int32_t>> EntriesOfTree(
    const std::vector<uint8_t>& image) {
  std::vector<std::pair<std::string, int32_t>> out;
  ForEachEntryOfImage(image, [&](std::string_view key, int32_t record) {
    out.emplace_back(Trimmed(std::string(key)), record);
    return true;
  });
  return out;
}

// The free-node chain from freeListHead, at most `limit` blocks; a block
// outside the image ends it (and is the last one listed).
inline std::vector<int32_t> FreeChainOfImage(const std::vector<uint8_t>& image, int limit = 1000) {
  std::vector<int32_t> chain;
  for (int32_t block = HeaderOfImage(image).freeListHead;
       block != 0 && static_cast<int>(chain.size()) < limit;) {
    chain.push_back(block);
    const std::vector<uint8_t> bytes = BlockOfImage(image, block);
    if (bytes.empty()) break;
    block = I32At(bytes, 1);
  }
  return chain;
}

// Every value that stands, or could stand, in a record field of a node
// block: the library hands out no other record number from this image.
inline std::set<int32_t> RecordsOfImage(const std::vector<uint8_t>& image) {
  std::set<int32_t> records;
  const HeaderImage h = HeaderOfImage(image);
  if (!h.usableLayout()) return records;
  const size_t slots = static_cast<size_t>((kBlock - 5) / h.entryLength);
  for (size_t block = kBlock; block + kBlock <= image.size(); block += kBlock) {
    for (size_t i = 0; i < slots; ++i) {
      const size_t at =
          block + 5 + i * static_cast<size_t>(h.entryLength) + static_cast<size_t>(h.keyLength);
      records.insert(I32At(image, at));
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
    const HeaderImage h = HeaderOfImage(image);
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

// ---- images from a description -------------------------------------------

// An index described node by node. It is written exactly as described, sound
// or not, so that the tests of deletion, repair and the tool's checks get
// tree shapes and damage the split rules would never make; the library's
// own writer refuses such trees, which is why the tests keep this one.
struct IndexLayout {
  int16_t keyLength = 200;
  uint16_t uniqueKeys = 0;
  int32_t rootNode = 2;
  std::map<int32_t, NodeImage> nodes;  // the tree's nodes by block number
  // Free blocks, head first, each linked to the next; each is written as
  // count 0, its link, zeros.
  std::vector<int32_t> freeChain;
  // Further blocks written as free with the link given, for chains that
  // loop or run astray.
  std::map<int32_t, int32_t> freeLinks;
  // Header fields left unset take what the description implies: the head of
  // freeChain (0 without one), the order rule, one past the highest block,
  // the nodes and the entries described.
  std::optional<int32_t> freeListHead;
  std::optional<int16_t> order;
  std::optional<int32_t> nextNewNode;
  std::optional<int32_t> nodesInUse;
  std::optional<int32_t> keyCount;
};

// The described index; the image ends with the highest block described or
// block nextNewNode - 1, whichever is later. A node that does not fit its
// block, or stands in block 1, throws std::invalid_argument.
inline std::vector<uint8_t> IndexImage(const IndexLayout& layout) {
  const int keyLength = layout.keyLength;
  int32_t highest = 1;
  int32_t entries = 0;
  for (const auto& [block, node] : layout.nodes) {
    highest = std::max(highest, block);
    entries += static_cast<int32_t>(node.entries.size());
  }
  for (int32_t block : layout.freeChain) highest = std::max(highest, block);
  for (const auto& [block, link] : layout.freeLinks) highest = std::max(highest, block);
  const int32_t nextNewNode = layout.nextNewNode.value_or(highest + 1);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(highest, nextNewNode - 1)) * kBlock, 0);

  PutU16(bytes, 0, static_cast<uint16_t>(layout.order.value_or(OrderFor(keyLength))));
  PutU16(bytes, 2, static_cast<uint16_t>(keyLength));
  PutU16(bytes, 4, static_cast<uint16_t>(EntryLength(keyLength)));
  PutU16(bytes, 6, layout.uniqueKeys);
  PutI32(bytes, 8, layout.rootNode);
  PutI32(bytes, 12, nextNewNode);
  PutI32(bytes, 16,
         layout.freeListHead.value_or(layout.freeChain.empty() ? 0 : layout.freeChain.front()));
  PutU16(
      bytes, 20,
      static_cast<uint16_t>(layout.nodesInUse.value_or(static_cast<int32_t>(layout.nodes.size()))));
  PutI32(bytes, 22, layout.keyCount.value_or(entries));
  std::copy_n(kSignatureText, 16, bytes.begin() + 26);

  for (const auto& [block, node] : layout.nodes) {
    if (block < 2 || 5 + node.entries.size() * EntryLength(keyLength) > kBlock)
      throw std::invalid_argument("a described node does not fit a block");
    const size_t base = BlockStart(block);
    bytes.at(base) = static_cast<uint8_t>(node.entries.size());
    PutI32(bytes, base + ChildOffset(keyLength, 0), node.child0);
    for (size_t i = 0; i < node.entries.size(); ++i) {
      const EntryImage& entry = node.entries[i];
      const int n = static_cast<int>(i) + 1;
      const std::string key = Fit(entry.key, keyLength);
      std::copy(key.begin(), key.end(),
                bytes.begin() + static_cast<long>(base + EntryOffset(keyLength, n)));
      PutI32(bytes, base + RecordOffset(keyLength, n), entry.record);
      PutI32(bytes, base + ChildOffset(keyLength, n), entry.child);
    }
  }
  for (size_t k = 0; k < layout.freeChain.size(); ++k) {
    PutI32(bytes, BlockStart(layout.freeChain[k]) + 1,
           k + 1 < layout.freeChain.size() ? layout.freeChain[k + 1] : 0);
  }
  for (const auto& [block, link] : layout.freeLinks) PutI32(bytes, BlockStart(block) + 1, link);
  return bytes;
}

}  // namespace karvo::testing
