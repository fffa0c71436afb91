// Entries of one key length sorted in bounded memory, for import: they
// gather in a table of at most a fixed number of bytes; a full table is
// sorted stably and written as a run to a temporary file beside the index,
// and Merge reads the runs back in key order, equal keys in the order they
// were added (an earlier run's first). Input that fits one table never
// touches the disk.
// Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "entries.h"

namespace karvo::tool {

class Progress;

class SortedRuns {
 public:
  // Bytes of entries gathered before a run is written: the table's share of
  // the bound on import's memory (sorting it takes about as much again).
  static constexpr size_t kRunBytes = size_t{32} << 20;
  // Runs merged at once; more are merged in rounds.
  static constexpr size_t kFanIn = 64;

  // Temporary files go to `directory`; `name` names the index in messages.
  SortedRuns(std::string directory, std::string name, int keyLength, Progress* progress);
  ~SortedRuns();
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;

  // Entries with equal keys come out in the order they were added (so an
  // index's own entries, added first, stand before the input's).
  // REQUIRES: keyRecord holds keyLength key bytes and 4 record bytes.
  void Add(std::span<const uint8_t> keyRecord, uint64_t line);
  uint64_t size() const { return count_; }

  // Every entry in key order; may be run more than once.
  using Visitor = std::function<void(std::span<const uint8_t> keyRecord, uint64_t line)>;
  void Merge(const Visitor& visit);

 private:
  struct Run {
    uint64_t offset = 0;  // byte offset in the file
    uint64_t count = 0;
  };
  struct File {
    int fd = -1;
    uint64_t length = 0;
  };
  void OpenTemporary(File& f);
  void WriteTable();
  void Append(File& f, const uint8_t* bytes, size_t n);
  // A record (key, record number, line) into the write buffer of f's end.
  void PutRecord(File& f, std::span<const uint8_t> keyRecord, uint64_t line);
  void FlushRecords(File& f);
  // Merges runs[first, first + n) of `from`, handing each entry to `visit`.
  void MergeRuns(const File& from, const std::vector<Run>& runs, size_t first, size_t n,
                 const Visitor& visit);

  std::string directory_;
  std::string name_;
  int keyLength_;
  size_t recordSize_;  // key, record number and line, as a run stores them
  Progress* progress_;
  EntryTable table_;
  bool tableSorted_ = false;
  std::vector<Run> runs_;
  File file_;
  std::vector<uint8_t> writeBuffer_;
  uint64_t count_ = 0;
};

}  // namespace karvo::tool
