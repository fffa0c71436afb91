// The index verifier: reads an index file, open or closed, and checks every
// invariant of the format: key order within and across nodes, the fill rule,
// all leaves on one level, child numbers in range, the free chain acyclic and
// disjoint from the tree, and the header's nodesInUse, keyCount and
// nextNewNode against what it finds. It reads the file directly, never
// through the library's block store, and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/format.h"

namespace karvo::btree {

// A badly damaged file could give a finding per block or per key: past this
// many, one last finding says how many more there were.
inline constexpr size_t kMaxListedFindings = 500;

struct VerifyReport {
  // Each problem found, in words, naming the block and entry where it lies.
  // Empty when the file is a sound index.
  std::vector<std::string> findings;
  // What is not damage but a reader should know: a keyCount the open mark
  // says may lag, a journal the next open will roll back.
  std::vector<std::string> notes;
  bool openMark = false;  // the header carries the open mark
  bool journal = false;   // a valid journal stands beside the file

  // What the walk found, for statistics (valid as far as the walk got).
  storage::HeaderFields header;
  int64_t fileLength = 0;
  int height = 0;                      // levels from the root to the leaves
  std::vector<int64_t> nodesPerLevel;  // index 0 = the root's level
  int64_t entries = 0;                 // entries reached in the tree
  int64_t freeChainLength = 0;         // blocks on the free-node chain
  bool headerRead = false;             // header holds the file's block 1
  int64_t treeNodes = 0;               // node blocks reached in the tree
  int64_t lostBlocks = 0;              // neither in the tree nor free

  bool ok() const { return findings.empty(); }

  // Entries per entry slot of the nodes reached (0 to 1), or 0 when no node
  // was reached.
  double AverageFill() const {
    if (treeNodes == 0 || header.order < 1) return 0;
    return static_cast<double>(entries) / (static_cast<double>(treeNodes) * 2.0 * header.order);
  }
};

// How far a verification goes: through the whole file, or until the first
// finding, for a caller that asks only whether the file is sound. Stopped
// early, the report holds that one finding and statistics as far as the
// walk got.
enum class VerifyScope : uint8_t { kWholeFile, kUntilFirstFinding };

// Verifies the file open in `file` (read access is enough); with its `path`,
// also notes a journal beside it that the next open would roll back.
VerifyReport VerifyIndex(const platform::File& file, const char* path = nullptr,
                         VerifyScope scope = VerifyScope::kWholeFile);

// Opens `path` (through `files`, the real files unless told) for reading
// without taking the index lock and verifies it. A file that cannot be
// opened gives one finding saying so.
VerifyReport VerifyIndexFile(const std::string& path, VerifyScope scope = VerifyScope::kWholeFile,
                             platform::FileSystem& files = platform::RealFiles());

}  // namespace karvo::btree
