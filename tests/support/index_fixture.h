// An index file of its own for each test, driven through the C exports, and
// what the exports and the file show afterwards: the exact bytes a
// positioning export wrote into its key buffer, and node and header images
// read straight from the file bytes (never through the library's format
// code, so a fault there cannot hide itself).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace karvo::testing::engine {

// Text fitted as the library stores a key: cut to keyLength or padded with
// blanks.
std::string Fit(std::string_view text, int keyLength);

// What one positioning export did: its result, the bytes it wrote into the
// key buffer (a found key: keyLength bytes; a miss: one zero byte) and
// whether it touched any byte after them.
struct Landing {
  int32_t result = -1;
  std::string written;
  bool spilled = false;
  friend bool operator==(const Landing&, const Landing&) = default;
};
void PrintTo(const Landing& landing, std::ostream* out);

// Expected landings: on an entry whose key is `text` fitted to keyLength, or
// nowhere (-1 and one zero byte).
Landing On(std::string_view text, int32_t record, int keyLength);
Landing Nowhere();

// The six positioning exports, each given a buffer filled with a sentinel.
Landing GetFirst(int keyLength);
Landing GetLast(int keyLength);
Landing GetNext(int keyLength);
Landing GetPrevious(int keyLength);
Landing GetNextKey(const std::string& key, int keyLength);
Landing GetPreviousKey(const std::string& key, int keyLength);

// One node block as the file holds it.
struct NodeImage {
  std::vector<std::string> keys;  // trailing blanks removed
  std::vector<int32_t> records;
  std::vector<int32_t> children;  // child 0 to child n
  friend bool operator==(const NodeImage&, const NodeImage&) = default;
};
void PrintTo(const NodeImage& node, std::ostream* out);

// A node whose keys are given without their blank padding.
NodeImage Node(std::vector<std::string> keys, std::vector<int32_t> records,
               std::vector<int32_t> children);
// A leaf: every child 0.
NodeImage LeafNode(std::vector<std::string> keys, std::vector<int32_t> records);

NodeImage ReadNodeImage(const std::string& file, int32_t block, int keyLength);
// True when every byte of the block after its last entry is zero.
bool TailIsZero(const std::string& file, int32_t block, int keyLength);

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
};
void PrintTo(const HeaderImage& header, std::ostream* out);
HeaderImage ReadHeaderImage(const std::string& file);

// Overwrites bytes of a closed file in place.
void PatchI32(const std::string& file, int32_t block, size_t offset, int32_t value);
void PatchByte(const std::string& file, int32_t block, size_t offset, uint8_t value);

// "" when the two file images are equal; otherwise where they first differ
// (block and offset) and their lengths, short enough for a failure message.
std::string FileChange(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);

// Offsets inside a node block of an index with this key length.
size_t ChildOffset(int keyLength, int j);
size_t RecordOffset(int keyLength, int i);

// A new, empty index in a directory of its own, created and opened; closed
// when the object goes.
class ScratchIndex {
 public:
  ScratchIndex(int16_t keyLength, bool uniqueKeys);
  ~ScratchIndex();
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  const std::string& path() const { return path_; }
  int keyLength() const { return keyLength_; }

  // Adds each (text, record) pair in turn; a refusal is a test failure.
  void AddAll(const std::vector<std::pair<std::string, int32_t>>& entries) const;
  void Close() const;
  // Opens the file again; a failure is a test failure.
  void Open() const;

  Landing First() const { return GetFirst(keyLength_); }
  Landing Last() const { return GetLast(keyLength_); }
  Landing Next() const { return GetNext(keyLength_); }
  Landing Previous() const { return GetPrevious(keyLength_); }
  Landing NextKey(const std::string& key) const { return GetNextKey(key, keyLength_); }
  Landing PreviousKey(const std::string& key) const { return GetPreviousKey(key, keyLength_); }
  Landing On(std::string_view text, int32_t record) const {
    return engine::On(text, record, keyLength_);
  }
  NodeImage NodeAt(int32_t block) const { return ReadNodeImage(path_, block, keyLength_); }

  // Every entry from the first on, read with the exports; this moves the
  // position.
  std::vector<Landing> Walk() const;

 private:
  TempDir dir_;
  std::string path_;
  int keyLength_;
};

}  // namespace karvo::testing::engine
