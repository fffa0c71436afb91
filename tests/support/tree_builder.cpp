/*
 * Turns an IndexLayout into raw file bytes and decodes files back into the same node structs, so a
 * test can compare expected and stored nodes with ==. WriteFixture fills a zeroed image of
 * 1024-byte blocks, with the header in block 1 and block n at (n - 1) * 1024. A node is a count
 * byte, child 0 at byte 1 and, from byte 5, entries of key, record number and right child.
 * ParseNode undoes that layout for NodeAt and EntriesInOrder, so writer and parser must change
 * together.
 */
#include "support/tree_builder.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "support/test_support.h"

namespace karvo::testing {
namespace {

constexpr size_t kBlock = 1024;
constexpr char kSignatureText[] = "ZEB Btree Ver 01";

void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void PutI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (size_t k = 0; k < 4; ++k) b.at(at + k) = static_cast<uint8_t>(u >> (8 * k));
}

int16_t OrderRule(int keyLength) {
  // Half the entries that fit in the 1019 bytes after count and child 0, capped at 49. A key
  // length of 200 gives 1019 / 208 = 4, so order 2; length 10 gives 56, so 28; length 0 gives 63,
  // cut to 49.
  const int order = 1019 / (keyLength + 8) / 2;
  return static_cast<int16_t>(std::min(order, 49));
}

std::string TrimBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

FixtureNode ParseNode(const std::vector<uint8_t>& block, int keyLength) {
  // BlockOf returns an empty vector for a block outside the file; child0 -1 makes that show up as
  // a mismatch instead of passing for an empty node.
  if (block.size() != kBlock) return FixtureNode{-1, {}};
  const size_t entryLength = static_cast<size_t>(keyLength) + 8;
  FixtureNode node;
  node.child0 = I32At(block, 1);
  const size_t count = block[0];
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 5 + i * entryLength;
    if (at + entryLength > kBlock) break;  // a count no block can hold
    FixtureEntry entry;
    // Padding is dropped so that a stored key equals the unpadded text a test writes. Blanks that
    // were part of the key's end are lost too.
    entry.key = TrimBlanks(std::string(block.begin() + static_cast<long>(at),
                                       block.begin() + static_cast<long>(at) + keyLength));
    entry.record = I32At(block, at + static_cast<size_t>(keyLength));
    entry.child = I32At(block, at + static_cast<size_t>(keyLength) + 4);
    node.entries.push_back(entry);
  }
  return node;
}

}  // namespace

void PrintTo(const FixtureEntry& entry, std::ostream* out) {
  *out << "'" << entry.key << "'/" << entry.record;
  if (entry.child != 0) *out << "->" << entry.child;
}

void PrintTo(const FixtureNode& node, std::ostream* out) {
  *out << "{child0 " << node.child0 << ":";
  for (const FixtureEntry& entry : node.entries) {
    *out << " ";
    PrintTo(entry, out);
  }
  *out << "}";
}

std::string NumKey(int k) {
  char text[16];
  // 7 becomes "007". Text order matches number order from 0 to 999; 1000 would sort before 101.
  std::snprintf(text, sizeof text, "%03d", k);
  return text;
}

FixtureNode Leaf(const std::vector<int>& keys) {
  FixtureNode node;
  for (int k : keys) node.entries.push_back({NumKey(k), k, 0});
  return node;
}

FixtureNode Inner(int32_t child0, const std::vector<std::pair<int, int32_t>>& entries) {
  FixtureNode node;
  node.child0 = child0;
  for (const auto& [k, child] : entries) node.entries.push_back({NumKey(k), k, child});
  return node;
}

void WriteFixture(const std::string& path, const IndexLayout& layout) {
  const int keyLength = layout.keyLength;
  const size_t entryLength = static_cast<size_t>(keyLength) + 8;
  // Starts at the header's block, so a layout without nodes still yields a one-block file and
  // nextNewNode 2.
  int32_t highest = 1;
  int32_t entries = 0;
  for (const auto& [block, node] : layout.nodes) {
    highest = std::max(highest, block);
    entries += static_cast<int32_t>(node.entries.size());
  }
  for (int32_t block : layout.freeChain) highest = std::max(highest, block);
  const int32_t nextNewNode = layout.nextNewNode.value_or(highest + 1);
  // Nodes in blocks 2, 3 and 5 give nextNewNode 6 and a file of 5 * 1024 bytes. The max keeps room
  // for every described block even when a test sets nextNewNode lower.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(highest, nextNewNode - 1)) * kBlock, 0);

  // The header fields sit at fixed offsets and are not checked against the nodes, so a test can
  // write a header that contradicts its tree.
  PutU16(bytes, 0, static_cast<uint16_t>(layout.order.value_or(OrderRule(keyLength))));
  PutU16(bytes, 2, static_cast<uint16_t>(keyLength));
  PutU16(bytes, 4, static_cast<uint16_t>(entryLength));
  PutU16(bytes, 6, layout.uniqueKeys);
  PutI32(bytes, 8, layout.rootNode);
  PutI32(bytes, 12, nextNewNode);
  PutI32(bytes, 16, layout.freeChain.empty() ? 0 : layout.freeChain.front());
  PutU16(
      bytes, 20,
      static_cast<uint16_t>(layout.nodesInUse.value_or(static_cast<int32_t>(layout.nodes.size()))));
  PutI32(bytes, 22, layout.keyCount.value_or(entries));
  // Copies 16 characters without the literal's terminating zero.
  std::copy_n(kSignatureText, 16, bytes.begin() + 26);

  for (const auto& [block, node] : layout.nodes) {
    // Block 1 belongs to the header. With 200-byte keys, four entries take 5 + 4 * 208 = 837 bytes
    // and fit, while five would take 1045 and run into the next block.
    if (block < 2 || 5 + node.entries.size() * entryLength > kBlock)
      throw std::invalid_argument("fixture node does not fit a block");
    const size_t base = static_cast<size_t>(block - 1) * kBlock;
    bytes.at(base) = static_cast<uint8_t>(node.entries.size());
    PutI32(bytes, base + 1, node.child0);
    for (size_t i = 0; i < node.entries.size(); ++i) {
      const FixtureEntry& entry = node.entries[i];
      const size_t at = base + 5 + i * entryLength;
      // Cut first, then padded with blanks, so the key fills exactly keyLength bytes and the
      // record number lands at its offset.
      std::string key = entry.key.substr(0, static_cast<size_t>(keyLength));
      key.resize(static_cast<size_t>(keyLength), ' ');
      std::copy(key.begin(), key.end(), bytes.begin() + static_cast<long>(at));
      PutI32(bytes, at + static_cast<size_t>(keyLength), entry.record);
      PutI32(bytes, at + static_cast<size_t>(keyLength) + 4, entry.child);
    }
  }
  for (size_t k = 0; k < layout.freeChain.size(); ++k) {
    const size_t base = static_cast<size_t>(layout.freeChain[k] - 1) * kBlock;
    // Only the link is written, as the image was zeroed at the start; the last block links to 0.
    PutI32(bytes, base + 1, k + 1 < layout.freeChain.size() ? layout.freeChain[k + 1] : 0);
  }
  WriteBytes(path, bytes);
}

FixtureHeader HeaderOf(const std::string& path) { return engine::ReadHeaderImage(path); }

FixtureNode NodeOfBytes(const std::vector<uint8_t>& block, int keyLength) {
  return ParseNode(block, keyLength);
}

FixtureNode NodeAt(const std::string& path, int32_t block) {
  return NodeOfBytes(BlockOf(path, block), HeaderOf(path).keyLength);
}

std::vector<int32_t> FreeChainOf(const std::string& path, int limit) {
  std::vector<int32_t> chain;
  // The limit ends a chain that loops back on itself. A block outside the file is still listed
  // before the walk stops, so a bad link is visible in the result.
  for (int32_t block = HeaderOf(path).freeListHead;
       block != 0 && static_cast<int>(chain.size()) < limit;) {
    chain.push_back(block);
    const std::vector<uint8_t> bytes = BlockOf(path, block);
    if (bytes.empty()) break;
    block = I32At(bytes, 1);
  }
  return chain;
}

std::vector<std::pair<std::string, int32_t>> EntriesInOrder(const std::string& path) {
  const FixtureHeader header = HeaderOf(path);
  const std::vector<uint8_t> file = ReadBytes(path);
  std::vector<std::pair<std::string, int32_t>> out;
  std::function<void(int32_t, int)> walk = [&](int32_t block, int level) {
    // Child 0 of a leaf ends the descent here, as does a link to the header or past the end of the
    // file. Such a damaged link raises no error; its entries are just missing from the list.
    if (block <= 1 || level > 100 || static_cast<size_t>(block) * kBlock > file.size()) return;
    const std::vector<uint8_t> bytes(file.begin() + static_cast<long>((block - 1) * kBlock),
                                     file.begin() + static_cast<long>(block * kBlock));
    const FixtureNode node = NodeOfBytes(bytes, header.keyLength);
    // Child 0 holds what sorts before the first entry, and each entry's right child what sorts
    // between it and the next, so this order of calls yields key order.
    walk(node.child0, level + 1);
    for (const FixtureEntry& entry : node.entries) {
      out.emplace_back(entry.key, entry.record);
      walk(entry.child, level + 1);
    }
  };
  walk(header.rootNode, 1);
  return out;
}

}  // namespace karvo::testing
