// The index file format: the only place that knows offsets and byte order.
// Everything else reads and writes blocks through these accessors; no struct
// is ever laid over block bytes, and every integer is little-endian on every
// host.
//
// The file is a sequence of 1024-byte blocks numbered from 1; block n starts
// at byte (n - 1) * 1024. Block 1 is the header, every other block a node.
//
// Header (block 1):
//   offset size  field          meaning
//   0      2     order          least entries of a non-root node (1..49)
//   2      2     keyLength      bytes of key per entry (0..501)
//   4      2     entryLength    keyLength + 8: key, record number, right child
//   6      2     uniqueKeys     non-zero: a key may occur only once
//   8      4     rootNode       block number of the root node
//   12     4     nextNewNode    lowest block number never handed out
//   16     4     freeListHead   first block of the free-node chain, 0 if none
//   20     2     nodesInUse     node blocks in the tree, modulo 65536
//   22     4     keyCount       entries in the index
//   26     16    signature      "ZEB Btree Ver 01", no terminating zero
//   42     982   reserved       zero, not interpreted, kept as read; except:
//   42     4     open mark      "KVOP" while a host that changed the index has
//                               it open: keyCount may lag behind the tree
//                               (the next open recounts); as read otherwise
//   46     8     stamp salt     chosen by the first handle that shares the
//                               file and finds none; 0: no stamp
//   54     8     stamp counter  advanced by every commit of a sharing handle
//   62     4     pending block  a sharing handle's commit of one block: the
//   66     8     pending sum    block, FinishedChecksum of its new image and
//   74     4     pending count  keyCount before; written with the header
//                               before the block, so a block that does not
//                               match shows the commit was cut (block 0: none)
//                               A host that changes the file without sharing
//                               it zeroes bytes 46..77 in its first header
//                               write; a file no sharing handle met keeps
//                               them as they are (zero)
//
// Node (every block from 2 on), E = entryLength, n = count:
//   offset             size       field
//   0                  1          count n, 0..2 * order
//   1                  4          child 0: subtree left of entry 1; 0 in a leaf
//   5 + (i-1)*E        keyLength  key of entry i (i = 1..n)
//   5 + (i-1)*E + kl   4          record number of entry i
//   1 + i*E            4          child i: subtree right of entry i
//   5 + n*E .. 1023               not significant
//
// A free block has count 0 and the next free block's number in child 0.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace karvo::storage {

inline constexpr int kBlockSize = 1024;
inline constexpr int16_t kMaxOrderCap = 49;
inline constexpr int kMaxKeyLength = 501;
// Block numbers are 32-bit signed, and so is nextNewNode, which names the
// block after the last one: the last block a file can have is 2^31 - 2, and
// a file of that many blocks (2 TiB less 2 KiB) is full. Offsets are 64-bit.
inline constexpr int32_t kMaxBlockNumber = 2'147'483'646;
inline constexpr int32_t kFirstNodeBlock = 2;
// Levels a path from the root may have (the PathStack's, and so the most
// blocks one insertion's splits can take); a sound tree of at most
// kMaxBlockNumber blocks is at most 31 levels high (each node but a leaf has
// two children or more), so a deeper one is damage.
inline constexpr int16_t kMaxDepth = 100;

// Block `block` is the root of a new index, not yet written: the file holds
// only its header, and block 2, the root the header names, comes into being
// as an empty leaf when it is first loaded.
constexpr bool RootNotYetWritten(int64_t fileLength, int32_t block) {
  return fileLength == kBlockSize && block == kFirstNodeBlock;
}

inline constexpr int16_t kTrue = -1;
inline constexpr int16_t kFalse = 0;

using Block = std::array<uint8_t, kBlockSize>;

inline constexpr char kSignature[] = "ZEB Btree Ver 01";
inline constexpr int kSignatureLength = 16;
static_assert(sizeof(kSignature) == kSignatureLength + 1);

// Header field offsets.
inline constexpr int kOrderOffset = 0;
inline constexpr int kKeyLengthOffset = 2;
inline constexpr int kEntryLengthOffset = 4;
inline constexpr int kUniqueKeysOffset = 6;
inline constexpr int kRootNodeOffset = 8;
inline constexpr int kNextNewNodeOffset = 12;
inline constexpr int kFreeListHeadOffset = 16;
inline constexpr int kNodesInUseOffset = 20;
inline constexpr int kKeyCountOffset = 22;
inline constexpr int kSignatureOffset = 26;
// Bytes 0 to 41 are all the header fields the library ever changes.
inline constexpr int kHeaderFieldsLength = 42;
// The open mark in the reserved bytes, and the header bytes a change writes.
inline constexpr int kOpenMarkOffset = 42;
inline constexpr int kOpenMarkLength = 4;
inline constexpr std::array<uint8_t, kOpenMarkLength> kOpenMark{'K', 'V', 'O', 'P'};
inline constexpr int kHeaderWriteLength = kOpenMarkOffset + kOpenMarkLength;
// The change stamp and the pending record of a sharing handle's commit.
inline constexpr int kStampSaltOffset = 46;
inline constexpr int kStampCounterOffset = 54;
inline constexpr int kPendingBlockOffset = 62;
inline constexpr int kPendingSumOffset = 66;
inline constexpr int kPendingKeyCountOffset = 74;
inline constexpr int kStampEnd = 78;  // a sharing handle's header write ends here

// Node field offsets.
inline constexpr int kCountOffset = 0;
inline constexpr int kChild0Offset = 1;
inline constexpr int kFirstEntryOffset = 5;
inline constexpr int kRecordLength = 4;
inline constexpr int kChildLength = 4;
// Entry bytes beyond the key: record number and right child.
inline constexpr int kEntryOverhead = kRecordLength + kChildLength;
// Room for entries in a block: all but the count byte and child 0.
inline constexpr int kEntryRoom = kBlockSize - kFirstEntryOffset;  // 1019

// ---- little-endian integers --------------------------------------------

inline uint16_t GetU16(std::span<const uint8_t> b, int at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline int16_t GetI16(std::span<const uint8_t> b, int at) {
  return static_cast<int16_t>(GetU16(b, at));
}
inline uint32_t GetU32(std::span<const uint8_t> b, int at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline int32_t GetI32(std::span<const uint8_t> b, int at) {
  return static_cast<int32_t>(GetU32(b, at));
}
inline void PutU16(std::span<uint8_t> b, int at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(std::span<uint8_t> b, int at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
  b[at + 3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(std::span<uint8_t> b, int at, int32_t v) {
  PutU32(b, at, static_cast<uint32_t>(v));
}
inline uint64_t GetU64(std::span<const uint8_t> b, int at) {
  return static_cast<uint64_t>(GetU32(b, at)) | (static_cast<uint64_t>(GetU32(b, at + 4)) << 32);
}
inline void PutU64(std::span<uint8_t> b, int at, uint64_t v) {
  PutU32(b, at, static_cast<uint32_t>(v));
  PutU32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// ---- order rule ----------------------------------------------------------

// floor(floor(1019 / (keyLength + 8)) / 2), capped at 49. Returns 0 for a key
// length that cannot make a usable index (negative, or 502 and more).
int16_t OrderFor(int keyLength);

// Byte offset of block n in the file, in 64-bit arithmetic: blocks past
// 2,097,152 start beyond 2 GiB.
inline int64_t BlockOffset(int32_t block) { return (static_cast<int64_t>(block) - 1) * kBlockSize; }

// ---- header --------------------------------------------------------------

struct HeaderFields {
  int16_t order = 0;
  int16_t keyLength = 0;
  int16_t entryLength = 0;
  uint16_t uniqueKeys = 0;
  int32_t rootNode = 0;
  int32_t nextNewNode = 0;
  int32_t freeListHead = 0;
  uint16_t nodesInUse = 0;
  int32_t keyCount = 0;
};

HeaderFields ReadHeader(std::span<const uint8_t> header);
// Writes the fields and the signature; the reserved bytes are left as they are.
void WriteHeader(std::span<uint8_t> header, const HeaderFields& fields);

// The header of a new, empty index (signature included, reserved bytes zero).
Block NewHeaderBlock(int16_t keyLength, int16_t uniqueKeys);

// Bytes 26 to 41, cut at the first zero byte and stripped of blanks at both
// ends, must equal the signature exactly.
bool SignatureAccepted(std::span<const uint8_t> header);

// The open mark stands in the header: a host changed the index and did not
// close it, so keyCount may lag behind the entries in the tree.
inline bool HasOpenMark(std::span<const uint8_t> header) {
  return std::memcmp(header.data() + kOpenMarkOffset, kOpenMark.data(), kOpenMarkLength) == 0;
}

// The change stamp: which state of a shared file a header shows.
struct ChangeStamp {
  uint64_t salt = 0;  // 0: none
  uint64_t counter = 0;
  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};
inline ChangeStamp StampOf(std::span<const uint8_t> header) {
  return {GetU64(header, kStampSaltOffset), GetU64(header, kStampCounterOffset)};
}
// Whether any byte of the stamp or the pending record is set.
inline bool HasStampBytes(std::span<const uint8_t> header) {
  for (int i = kStampSaltOffset; i < kStampEnd; ++i)
    if (header[i] != 0) return true;
  return false;
}

// A sharing handle's commit of one block, as its header write recorded it.
struct PendingRecord {
  int32_t block = 0;  // 0: none
  uint64_t sum = 0;
  uint32_t keyCountBefore = 0;
};
inline PendingRecord PendingOf(std::span<const uint8_t> header) {
  return {GetI32(header, kPendingBlockOffset), GetU64(header, kPendingSumOffset),
          GetU32(header, kPendingKeyCountOffset)};
}
inline void PutPending(std::span<uint8_t> header, const PendingRecord& p) {
  PutI32(header, kPendingBlockOffset, p.block);
  PutU64(header, kPendingSumOffset, p.sum);
  PutU32(header, kPendingKeyCountOffset, p.keyCountBefore);
}

// Why the header's node layout cannot be read, or nullptr when it can: a key
// length of 0 to 501, an entry length of the key length plus 8, and an order
// of at least 1 whose fullest node fits a block. The order is the header's
// own, not the one OrderFor gives a new index of that key length: the
// library serves any order that fits. Every reader of node blocks (the
// open, the verifier, the tools) decides by this rule alone.
const char* LayoutProblem(const HeaderFields& fields);
inline bool LayoutUsable(const HeaderFields& fields) { return LayoutProblem(fields) == nullptr; }

// Why a header cannot describe a usable index, or nullptr when it can: its
// layout (LayoutProblem) and its block numbers. Every later node access
// relies on these bounds.
const char* HeaderProblem(const HeaderFields& fields);

// ---- node ----------------------------------------------------------------

// The shape of the nodes of one index, fixed by its header.
struct Geometry {
  int16_t keyLength = 0;
  int16_t entryLength = 8;
  int16_t order = 1;

  int MaxEntries() const { return 2 * order; }
  // Key and record number: the part of an entry that moves between nodes
  // without its right child.
  int KeyRecordLength() const { return keyLength + kRecordLength; }
  int EntryOffset(int i) const { return kFirstEntryOffset + (i - 1) * entryLength; }
  int RecordOffset(int i) const { return EntryOffset(i) + keyLength; }
  int ChildOffset(int j) const { return kChild0Offset + j * entryLength; }
  // Bytes used by a node of n entries.
  int NodeLength(int n) const { return kFirstEntryOffset + n * entryLength; }
};

// Why a node block read from the file cannot be a node of this geometry, or
// nullptr when it can: a count above 2 * order, or child fields 0 to count
// that are not all zero (a leaf) or all block numbers of the format (an
// inner node). The engine trusts every node that passes.
const char* NodeProblem(std::span<const uint8_t> node, const Geometry& g);

// The largest node of any valid geometry fits in a block.
static_assert(kFirstEntryOffset + 2 * kMaxOrderCap * (0 + kEntryOverhead) <= kBlockSize);
static_assert(kFirstEntryOffset + 2 * 1 * (kMaxKeyLength + kEntryOverhead) <= kBlockSize);

inline Geometry GeometryOf(const HeaderFields& h) {
  return Geometry{h.keyLength, h.entryLength, h.order};
}

inline int CountOf(std::span<const uint8_t> node) { return node[kCountOffset]; }
inline void SetCount(std::span<uint8_t> node, int n) {
  node[kCountOffset] = static_cast<uint8_t>(n);
}

// Child field j; 0 for a field that would lie outside the block.
inline int32_t ChildOf(std::span<const uint8_t> node, const Geometry& g, int j) {
  const int at = g.ChildOffset(j);
  if (j < 0 || at + kChildLength > kBlockSize) return 0;
  return GetI32(node, at);
}
inline void SetChild(std::span<uint8_t> node, const Geometry& g, int j, int32_t v) {
  PutI32(node, g.ChildOffset(j), v);
}
inline int32_t RecordOf(std::span<const uint8_t> node, const Geometry& g, int i) {
  return GetI32(node, g.RecordOffset(i));
}
inline std::span<const uint8_t> KeyOf(std::span<const uint8_t> node, const Geometry& g, int i) {
  return node.subspan(static_cast<size_t>(g.EntryOffset(i)), static_cast<size_t>(g.keyLength));
}
// Key and record bytes of entry i.
inline std::span<const uint8_t> KeyRecordOf(std::span<const uint8_t> node, const Geometry& g,
                                            int i) {
  return node.subspan(static_cast<size_t>(g.EntryOffset(i)),
                      static_cast<size_t>(g.KeyRecordLength()));
}
inline void SetKeyRecord(std::span<uint8_t> node, const Geometry& g, int i,
                         std::span<const uint8_t> keyRecord) {
  std::memcpy(node.data() + g.EntryOffset(i), keyRecord.data(),
              static_cast<size_t>(g.KeyRecordLength()));
}
// Whole entries [from, from + count) of a node, as one run of bytes.
inline std::span<const uint8_t> EntriesOf(std::span<const uint8_t> node, const Geometry& g,
                                          int from, int count) {
  return node.subspan(static_cast<size_t>(g.EntryOffset(from)),
                      static_cast<size_t>(count) * static_cast<size_t>(g.entryLength));
}
// Writes whole entries at entry index `at`.
inline void SetEntries(std::span<uint8_t> node, const Geometry& g, int at,
                       std::span<const uint8_t> entries) {
  std::memmove(node.data() + g.EntryOffset(at), entries.data(), entries.size());
}
// Moves whole entries [from, from + count) to start at entry index `to`; the
// ranges may overlap.
inline void MoveEntries(std::span<uint8_t> node, const Geometry& g, int from, int count, int to) {
  if (count <= 0) return;
  std::memmove(node.data() + g.EntryOffset(to), node.data() + g.EntryOffset(from),
               static_cast<size_t>(count) * static_cast<size_t>(g.entryLength));
}

// Eight key bytes as one number whose order is the bytes' order: the first
// byte most significant.
inline uint64_t KeyWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Unsigned byte order, first byte first, of n bytes at a and at b: -1, 0 or
// 1. Compares eight bytes at a time; the last eight overlap the words before
// them, whose bytes are already known to be equal.
inline int CompareKeyBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
  for (size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    const uint64_t x = KeyWord(a + i);
    const uint64_t y = KeyWord(b + i);
    if (x != y) return x < y ? -1 : 1;
    if (i + 8 == n) return 0;
  }
}

// Unsigned byte order, first byte first; both keys have keyLength bytes.
inline int CompareKeys(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return CompareKeyBytes(a.data(), b.data(), a.size());
}

// Where a key falls among the entries of a node.
struct NodeSlot {
  int index;   // the first entry not smaller than the key, count + 1 if none
  bool equal;  // entry `index` holds the key
};

// Bisection of the node's entries for `key` (keyLength bytes), in place.
// With afterEqual, equal entries count as smaller, so the slot found is the
// one after them. The last comparison that lowered the upper bound was made
// at the entry the bisection ends on, so its result tells whether that
// entry is equal, without comparing it again. Keys of eight bytes or more
// are told apart by their first word in nearly every step.
inline NodeSlot SearchNode(std::span<const uint8_t> node, const Geometry& g,
                           std::span<const uint8_t> key, bool afterEqual) {
  const int n = CountOf(node);
  const uint8_t* entries = node.data() + kFirstEntryOffset;
  const size_t stride = static_cast<size_t>(g.entryLength);
  const size_t length = key.size();
  // The probes go where the comparisons send them, one after the other; the
  // node's lines are asked for at once, so that a node not in the
  // processor's caches costs about one memory access, not one per probe.
  // All of the block's lines: a count that is the same for every node is
  // one the processor foresees, where the used length's is not.
  for (size_t at = 0; at < node.size(); at += 64) __builtin_prefetch(node.data() + at);
  const bool wordFirst = length >= 8;
  const uint64_t keyWord = wordFirst ? KeyWord(key.data()) : 0;
  int lo = 1;
  int hi = n;
  int atLo = 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const uint8_t* entry = entries + static_cast<size_t>(mid - 1) * stride;
    int c;
    if (wordFirst) {
      const uint64_t w = KeyWord(entry);
      c = (keyWord > w) - (keyWord < w);
      if (c == 0) c = CompareKeyBytes(key.data(), entry, length);
    } else {
      c = CompareKeyBytes(key.data(), entry, length);
    }
    // Which half the comparison sends the search to is as hard to foresee
    // as the key itself: the bounds are chosen by a mask (all ones when the
    // key goes right of `mid`) rather than by a branch the processor would
    // mispredict half of the time.
    const int right =
        -(static_cast<int>(c > 0) | (static_cast<int>(c == 0) & static_cast<int>(afterEqual)));
    lo = (right & (mid + 1)) | (~right & lo);
    hi = (right & hi) | (~right & (mid - 1));
    atLo = (right & atLo) | (~right & c);
  }
  return {lo, lo <= n && atLo == 0};
}

}  // namespace karvo::storage
