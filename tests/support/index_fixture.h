// Index files for the tests: written from a description or made afresh and
// driven through the C exports, and what the exports and the file show
// afterwards: the exact bytes a positioning export wrote into its key
// buffer, and the header, nodes, entries and free chain of the file as the
// tests' own reader of the format (support/index_image.h) sees them, a file
// that cannot be read that way being a test failure.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/index_image.h"
#include "support/test_support.h"

namespace karvo::testing {

// Writes the described index (see IndexImage).
void WriteFixture(const std::string& path, const IndexLayout& layout);

// The header of a file; one without a whole first block is a test failure.
HeaderImage HeaderOf(const std::string& path);
// Block `block` read as a node with the file's own key length; a block the
// file does not hold, or a count that does not fit it, is a test failure.
NodeImage NodeAt(const std::string& path, int32_t block);
// True when every byte of the block after its last entry is zero.
bool TailIsZero(const std::string& file, int32_t block, int keyLength);
// The free-node chain from freeListHead, at most `limit` blocks.
std::vector<int32_t> FreeChainOf(const std::string& path, int limit = 1000);
// Every (key, record) of the tree in key order, from an in-order walk of the
// file itself; stops at kWalkLevels levels so a damaged file cannot run it
// away.
std::vector<std::pair<std::string, int32_t>> EntriesInOrder(const std::string& path);

// "" when the two file images are equal; otherwise where they first differ
// (block and offset) and their lengths, short enough for a failure message.
std::string FileChange(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);

namespace engine {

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
  NodeImage NodeAt(int32_t block) const { return testing::NodeAt(path_, block); }

  // Every entry from the first on, read with the exports; this moves the
  // position.
  std::vector<Landing> Walk() const;

 private:
  TempDir dir_;
  std::string path_;
  int keyLength_;
};

}  // namespace engine
}  // namespace karvo::testing
