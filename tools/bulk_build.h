// A new index built from sorted entries by the library's bottom-up build
// (every block written once, one node per level in memory), into a file
// the tool makes and puts in place itself.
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
#include <span>
#include <string>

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

// The shape of the tree a build wrote.
using BuildSummary = toolkit::BulkShape;

// Fill of the nodes: 100 packs every node full (the smallest file, but the
// first insertion into a full leaf splits it); lower values leave room.
inline constexpr int kDefaultFillPercent = toolkit::kFullFill;

// Builds a new index into dest's new file with the library's bottom-up
// build, from entries handed over one at a time in key order: the count is
// known first, so the shape of every level is planned before the first
// entry. Ends the subcommand on anything the build refuses, naming the
// destination. The caller commits.
class TreeBuilder {
 public:
  // Ends the subcommand when `count` entries cannot fit one file.
  // REQUIRES: fillPercent in 50..100.
  TreeBuilder(Destination& dest, int keyLength, bool unique, int fillPercent, int64_t count,
              Progress* progress);
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // REQUIRES: keys in order, no equal keys when unique; keyRecord holds the
  // key and the record number's 4 bytes.
  void Add(std::span<const uint8_t> keyRecord);
  // Writes the last nodes and the header; ends the subcommand when a write
  // fails or fewer entries came than planned.
  BuildSummary Finish();

 private:
  // Ends the subcommand for what stopped the build; `wrongCount` says
  // which way the count was wrong.
  [[noreturn]] void Refused(toolkit::BulkStatus status, const char* wrongCount) const;

  Destination& dest_;
  toolkit::BulkBuild build_;
  int64_t count_;
  int64_t added_ = 0;
  Progress* progress_;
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
