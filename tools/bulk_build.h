// Builds a new index from sorted entries bottom-up, as a B-tree of the same
// format that the library then changes like any other: leaves first, left to
// right, then each level of inner nodes above them, every block written once.
// The entries stream through, one node per level in memory. Every node but the root holds order to
// 2 * order entries and all leaves are on one level; equal keys keep their order.
//
// The new file is built unnamed where the system allows it (Linux's
// O_TMPFILE in the destination's directory) and linked into place only when
// it is complete, so that no way of ending the process, SIGKILL included,
// leaves a part-built file behind. Elsewhere it is written beside the
// destination under a temporary name, which a failure and SIGINT, SIGTERM
// or SIGHUP remove (signals.h). Either way replacing an index never loses
// the old one to a failed write or an interruption.
// Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "entries.h"
#include "tool.h"

namespace karvo::tool {

class Progress;

// Where a new index goes: checks that `path` may be written (a missing file,
// or with `replace` an index file that no other process holds, whose lock is
// then kept until the new file has replaced it; `waitMs` milliseconds are
// waited for another process's lock), and holds the file the build writes.
class Destination {
 public:
  Destination(const std::string& path, bool replace, OpenWait wait);
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  const std::string& path() const { return path_; }
  // The index being replaced, open and locked; not open when there is none.
  const toolkit::File& replaced() const { return heldOld_; }
  // Creates the new file, empty, and returns it open for writing; ends the
  // subcommand when it cannot be created.
  const toolkit::File& CreateFile();
  // The file CreateFile made.
  const toolkit::File& CreatedFile() const { return new_; }
  // Moves the finished new file to the destination.
  void Commit();

 private:
  bool CreateUnnamed();
  void CreateNamed();
  void Link(const std::string& to);

  std::string path_;
  std::string directory_;
  std::string temporary_;  // the temporary name, when the file has one
  bool named_ = false;     // the new file has the temporary name
  bool replace_;
  toolkit::File heldOld_;  // the index being replaced, locked
  toolkit::File new_;      // the file being built
  bool committed_ = false;
};

struct BuildSummary {
  int height = 1;     // an empty index has its (unwritten) root leaf
  int64_t nodes = 1;  // node blocks in the tree
  int32_t rootNode = 2;
};

// Fill of the nodes: 100 packs every node full (the smallest file, but the
// first insertion into a full leaf splits it); lower values leave room.
inline constexpr int kDefaultFillPercent = 100;

class BlockWriter;

// Builds a new index bottom-up into dest's new file from entries handed
// over one at a time in key order, holding one node per level and a run
// of blocks to write per level: the count is known first, so the shape of
// every level is planned before the first entry. The caller commits.
class TreeBuilder {
 public:
  // Ends the subcommand when `count` entries cannot fit one file.
  // REQUIRES: fillPercent in 50..100.
  TreeBuilder(Destination& dest, int keyLength, bool unique, int fillPercent, int64_t count,
              Progress* progress);
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // REQUIRES: keys in order, no equal keys when unique; keyRecord holds the
  // key and the record number's 4 bytes.
  void Add(std::span<const uint8_t> keyRecord);
  // Writes the last nodes and the header; ends the subcommand when a write
  // fails or fewer entries came than planned.
  BuildSummary Finish();

 private:
  struct Level {
    int64_t nodes = 0, base = 0, extra = 0;  // node j holds base + (j < extra) items
    int32_t first = 0;                       // block of node 0
    std::unique_ptr<BlockWriter> writer;
    int64_t j = 0;               // the node being filled
    int k = 0;                   // its items so far
    bool separatorNext = false;  // node j is written; the next item goes up
    toolkit::Block node{};
    int Size() const { return static_cast<int>(base + (j < extra ? 1 : 0)); }
  };
  void PutItem(size_t level, std::span<const uint8_t> keyRecord);
  void PutChild(size_t level, int32_t child);
  void Complete(size_t level);

  Destination& dest_;
  int64_t count_;
  int64_t added_ = 0;
  int64_t totalNodes_ = 0;
  Progress* progress_;
  toolkit::Block header_{};
  toolkit::Geometry g_{};
  std::vector<Level> levels_;
};

// The most entries one index file can hold at this key length and fill.
int64_t MostEntries(int keyLength, int fillPercent);

// Writes an index holding `entries` into dest's new file; the caller
// commits. Ends the subcommand when the entries cannot fit one file or a
// write fails.
// REQUIRES: entries sorted by key; no equal keys when `unique`; fillPercent
// in 50..100.
BuildSummary BuildIndex(Destination& dest, const EntryTable& entries, bool unique, int fillPercent,
                        Progress* progress);

}  // namespace karvo::tool
