// Index files made from a description, and read back the same way: the tests
// of deletion and repair build exact tree shapes block by block rather than
// steering the split rules into them, and check the result node by node.
// Everything here reads and writes the file bytes directly, never through the
// library, so a fault in the library's format code cannot hide itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/index_fixture.h"

namespace karvo::testing {

// One entry as a test writes and reads it: the key text without its
// blank padding, the record number and the right child.
struct FixtureEntry {
  std::string key;
  int32_t record = 0;
  int32_t child = 0;
  friend bool operator==(const FixtureEntry&, const FixtureEntry&) = default;
};

struct FixtureNode {
  int32_t child0 = 0;
  std::vector<FixtureEntry> entries;
  friend bool operator==(const FixtureNode&, const FixtureNode&) = default;
};

void PrintTo(const FixtureEntry& entry, std::ostream* out);
void PrintTo(const FixtureNode& node, std::ostream* out);

// The key text of number k: three digits, so that text order is number order.
std::string NumKey(int k);
// A leaf of number keys, each with its own number as record number.
FixtureNode Leaf(const std::vector<int>& keys);
// An inner node of number keys: child 0, then (key, right child) pairs; each
// entry's record number is its key's number.
FixtureNode Inner(int32_t child0, const std::vector<std::pair<int, int32_t>>& entries);

struct IndexLayout {
  int16_t keyLength = 200;
  uint16_t uniqueKeys = 0;
  int32_t rootNode = 2;
  std::map<int32_t, FixtureNode> nodes;  // the tree's nodes by block number
  // Free blocks, head first; each is written as count 0, its link, zeros.
  std::vector<int32_t> freeChain;
  // Header fields left unset take what the description implies: the order
  // rule, one past the highest block, the nodes and the entries described.
  std::optional<int16_t> order;
  std::optional<int32_t> nextNewNode;
  std::optional<int32_t> nodesInUse;
  std::optional<int32_t> keyCount;
};

// Writes the described index; the file ends with block nextNewNode - 1.
void WriteFixture(const std::string& path, const IndexLayout& layout);

// The header fields, decoded by the test support's own reader.
using FixtureHeader = engine::HeaderImage;

FixtureHeader HeaderOf(const std::string& path);
// Block `block` read as a node with the file's own key length.
FixtureNode NodeAt(const std::string& path, int32_t block);
// The 1024 bytes of a block read as a node.
FixtureNode NodeOfBytes(const std::vector<uint8_t>& block, int keyLength);
// The free-node chain from freeListHead, at most `limit` blocks.
std::vector<int32_t> FreeChainOf(const std::string& path, int limit = 1000);
// Every (key, record) of the tree in key order, from an in-order walk of the
// file itself; stops at 100 levels so a damaged file cannot run it away.
std::vector<std::pair<std::string, int32_t>> EntriesInOrder(const std::string& path);

}  // namespace karvo::testing
