/*
 * Converts the header block between bytes and HeaderFields, and judges whether a header or node
 * block read from a file can be used. SignatureAccepted looks at the raw header bytes, while
 * HeaderProblem judges the fields ReadHeader took from them, layout first. NodeProblem needs a
 * Geometry whose header has passed LayoutProblem, because entry length and order place the child
 * fields. Nothing is kept between calls.
 */
#include "storage/format.h"

#include "karvo.h"

namespace karvo::storage {

// The public header names the values a host needs to know of the format.
static_assert(KARVO_BLOCK_SIZE == kBlockSize);
static_assert(KARVO_MAX_KEY_LENGTH == kMaxKeyLength);
static_assert(KARVO_SIGNATURE_OFFSET == kSignatureOffset);
static_assert(KARVO_SIGNATURE_LENGTH == kSignatureLength);
// Equal sizes keep the loop in SameSignature inside both arrays.
static_assert(sizeof(KARVO_SIGNATURE) == sizeof(kSignature));
static_assert(KARVO_KEY_PAD == ' ');  // the blank btree::FitKeyBytes pads keys with
constexpr bool SameSignature() {
  for (int i = 0; i < kSignatureLength; ++i)
    if (KARVO_SIGNATURE[i] != kSignature[i]) return false;
  return true;
}
static_assert(SameSignature());

int16_t OrderFor(int keyLength) {
  if (keyLength < 0) return 0;  // -8 would divide by zero, -7..-1 mean nothing
  // Halving last rounds down, so 2 * order entries fit: key length 10 gives 1019 / 18 = 56, order
  // 28. Length 501 gives 2 and order 1; length 502 gives 1 and order 0. Length 0 would give 63 and
  // is capped.
  const int order = kEntryRoom / (keyLength + kEntryOverhead) / 2;
  return static_cast<int16_t>(order > kMaxOrderCap ? kMaxOrderCap : order);
}

HeaderFields ReadHeader(std::span<const uint8_t> header) {
  HeaderFields h;
  h.order = GetI16(header, kOrderOffset);
  h.keyLength = GetI16(header, kKeyLengthOffset);
  h.entryLength = GetI16(header, kEntryLengthOffset);
  h.uniqueKeys = GetU16(header, kUniqueKeysOffset);
  h.rootNode = GetI32(header, kRootNodeOffset);
  h.nextNewNode = GetI32(header, kNextNewNodeOffset);
  h.freeListHead = GetI32(header, kFreeListHeadOffset);
  h.nodesInUse = GetU16(header, kNodesInUseOffset);
  h.keyCount = GetI32(header, kKeyCountOffset);
  return h;
}

void WriteHeader(std::span<uint8_t> header, const HeaderFields& h) {
  PutU16(header, kOrderOffset, static_cast<uint16_t>(h.order));
  PutU16(header, kKeyLengthOffset, static_cast<uint16_t>(h.keyLength));
  PutU16(header, kEntryLengthOffset, static_cast<uint16_t>(h.entryLength));
  PutU16(header, kUniqueKeysOffset, h.uniqueKeys);
  PutI32(header, kRootNodeOffset, h.rootNode);
  PutI32(header, kNextNewNodeOffset, h.nextNewNode);
  PutI32(header, kFreeListHeadOffset, h.freeListHead);
  PutU16(header, kNodesInUseOffset, h.nodesInUse);
  PutI32(header, kKeyCountOffset, h.keyCount);
  // Copies 16 bytes without the terminating zero, which would land on byte 42, the first of the
  // open mark.
  std::memcpy(header.data() + kSignatureOffset, kSignature, kSignatureLength);
}

Block NewHeaderBlock(int16_t keyLength, int16_t uniqueKeys) {
  Block block{};
  HeaderFields h;
  h.order = OrderFor(keyLength);
  h.keyLength = keyLength;
  h.entryLength = static_cast<int16_t>(keyLength + kEntryOverhead);
  h.uniqueKeys = static_cast<uint16_t>(uniqueKeys);
  h.rootNode = kFirstNodeBlock;
  // Block 2 is taken by the root, so 3 is the next to hand out. A block 2 of zeros reads as an
  // empty leaf.
  h.nextNewNode = kFirstNodeBlock + 1;
  h.freeListHead = 0;
  h.nodesInUse = 1;
  h.keyCount = 0;
  WriteHeader(block, h);
  return block;
}

bool SignatureAccepted(std::span<const uint8_t> header) {
  const uint8_t* field = header.data() + kSignatureOffset;
  int end = 0;
  while (end < kSignatureLength && field[end] != 0) ++end;
  int begin = 0;
  while (begin < end && field[begin] == ' ') ++begin;
  while (end > begin && field[end - 1] == ' ') --end;
  // Only a full 16 bytes can pass, so begin is 0 here and the comparison stays inside the field.
  return end - begin == kSignatureLength &&
         std::memcmp(field + begin, kSignature, kSignatureLength) == 0;
}

const char* LayoutProblem(const HeaderFields& h) {
  if (h.keyLength < 0 || h.keyLength > kMaxKeyLength) return "key length outside 0 to 501";
  if (h.entryLength != h.keyLength + kEntryOverhead)
    return "entry length is not the key length plus 8";
  // Must come before the size test, which a negative order would pass.
  if (h.order < 1) return "order below 1";
  // Entry length 18 allows order 28 (5 + 56 * 18 = 1013) but not 29 (1049).
  if (GeometryOf(h).NodeLength(2 * h.order) > kBlockSize) return "order too large for a block";
  return nullptr;
}

const char* HeaderProblem(const HeaderFields& h) {
  if (const char* problem = LayoutProblem(h)) return problem;
  if (h.rootNode < kFirstNodeBlock || h.rootNode > kMaxBlockNumber)
    return "root node outside the block numbers of the format";
  // One past the last block number is allowed: it means every number has been handed out.
  if (h.nextNewNode < kFirstNodeBlock + 1 || h.nextNewNode > kMaxBlockNumber + 1)
    return "next new node outside the block numbers of the format";
  if (h.freeListHead != 0 && (h.freeListHead < kFirstNodeBlock || h.freeListHead > kMaxBlockNumber))
    return "free list head outside the block numbers of the format";
  return nullptr;
}

const char* NodeProblem(std::span<const uint8_t> node, const Geometry& g) {
  // Count 0 still has child 0 to check, so a free block that links to another passes as an inner
  // node without entries.
  const int count = CountOf(node);
  if (count > g.MaxEntries()) return "node holds more than 2 * order entries";
  const bool leaf = ChildOf(node, g, 0) == 0;
  for (int j = 0; j <= count; ++j) {
    const int32_t child = ChildOf(node, g, j);
    if (leaf ? child != 0 : child < kFirstNodeBlock || child > kMaxBlockNumber)
      return leaf ? "leaf entry with a child" : "inner node child outside the block numbers";
  }
  return nullptr;
}

}  // namespace karvo::storage
