// Shared pieces of the karvo command-line tool: exit codes, the one error
// type that subcommands throw and main turns into a message, opening index
// files through the library's lifecycle, and key arguments.
// Single-threaded: each subcommand runs once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/index_file.h"

namespace karvo::tool {

// Exit status of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotFound = 1;  // also: a refusal, or problems found
inline constexpr int kExitUsage = 2;     // also: files that cannot be used

// What ends a subcommand early: main prints "karvo: <message>" on stderr and
// exits with the code.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] void Fail(int code, const std::string& message);
// "<path>: <what>", exit 2.
[[noreturn]] void FailFile(const std::string& path, const std::string& what);

// How a subcommand opens an index: to change it, with the exclusive lock
// (no other process has it open meanwhile), or only to read it, with a
// shared lock (any number of readers at once, and no writer).
enum class Access { kChange, kRead };

// What a subcommand waits for: `waitMs` milliseconds (--wait) for a lock
// another process holds; 0 fails at once.
struct OpenWait {
  int waitMs = 0;
};

// Why `path` cannot be opened, for "karvo: PATH: why" with exit 2: no such
// file, a directory, no permission, held by another process, not an index,
// needs a writer's open first, ...
std::string OpenProblem(const std::string& path, const toolkit::OpenResult& r, Access access,
                        OpenWait wait);

// An index opened through the library's lifecycle, with its lock held, and
// closed (a writer's header written) when the object goes.
class OpenedIndex {
 public:
  // A file that cannot be opened, is locked by another process (after the
  // wait), is not a usable index, or, read-only, was left by a host that
  // died (only a writer's open mends it) ends the subcommand.
  OpenedIndex(const std::string& path, Access access, OpenWait wait);
  OpenedIndex(const OpenedIndex&) = delete;
  OpenedIndex& operator=(const OpenedIndex&) = delete;

  // The engine's operations on the index.
  toolkit::IndexFile& file() { return file_; }
  const toolkit::IndexFile& file() const { return file_; }
  const toolkit::Geometry& geometry() const { return file_.Geometry(); }
  const std::string& path() const { return path_; }
  // The header fields as the open read them.
  toolkit::HeaderFields header() const { return file_.Header(); }
  // A new index whose root the library has not yet written: it holds no
  // entry, and looking for one would add the root's block to the file.
  bool Unwritten() const { return file_.Unwritten(); }
  // A reader opened for sharing lets go of the index while it waits for
  // more input (a batch fed through a pipe), so that other processes'
  // shared writers commit meanwhile, and holds it again before its next
  // look-up; a failure to hold it again within the wait ends the
  // subcommand. Nothing for an index opened otherwise.
  void LetGoWhileWaiting();
  void HoldAgain();
  // Writes the header if it changed; a failure ends the subcommand.
  void Sync();
  // Closes, writing a writer's header; a failure ends the subcommand.
  void Close();
  // Ends the subcommand for an engine call that failed, naming the fault
  // the block store recorded: "PATH: DOING failed: why" and `then`, which
  // says what became of the work (e.g. "; nothing was appended").
  [[noreturn]] void FailEngine(const std::string& doing, const std::string& then = "");

 private:
  toolkit::OpenResult OpenToRead(const std::string& path, OpenWait wait);

  std::string path_;
  OpenWait wait_;
  toolkit::IndexFile file_;
};

// A file opened for reading only, with the shared lock held, so that no
// writer changes it while it is read: for the subcommands that read the file
// as it stands (stat, check, inspect, repair), also one whose host died.
struct ReadOnlyFile {
  toolkit::File file;
  bool locked = false;
  int64_t length = 0;
};
// Opens `path` so; a file that cannot be opened, or that a writer holds
// (after the wait), ends the subcommand with the reason.
void OpenForReading(const std::string& path, ReadOnlyFile& out, OpenWait wait);
void CloseReading(ReadOnlyFile& f);

// What a host that died left in a file read as it stands, which only a
// writer's open mends: a valid journal beside it (a change cut off part-way)
// and the open mark in its header (keyCount may lag). Under the shared lock
// no live writer has the file, so the mark means its host ended without
// closing it.
struct HostLeft {
  bool journal = false;
  bool openMark = false;
};
HostLeft WhatHostLeft(const std::string& path, const ReadOnlyFile& f);
// One note per thing left, each saying what the next writer's open does.
std::vector<std::string> HostNotes(const std::string& path, HostLeft left);

// Reads and checks block 1; ends the subcommand when the file is not an
// index whose nodes can be read.
toolkit::HeaderFields ReadUsableHeader(const std::string& path, const ReadOnlyFile& f);

// A key given on the command line, in the escaped text form, as bytes.
// Ends the subcommand for a bad escape or a zero byte.
std::string KeyArgument(std::string_view text, const char* what);

// Bytes fitted to the key length of `index` as the library fits keys:
// padded on the right with blanks, or cut.
inline toolkit::Key FitBytes(const OpenedIndex& index, std::string_view bytes) {
  return index.file().FitKey(bytes);
}
// Likewise to the key length of the layout `g` (a file read as it stands).
inline toolkit::Key FitBytes(const toolkit::Geometry& g, std::string_view bytes) {
  return toolkit::FitKey(g, bytes);
}

// A key to look up, or a bound of a range, as given: its bytes, and whether
// it is longer than the key length. A long key is not cut: no stored key
// equals it, and as a bound it sorts after every key that equals its first
// key-length bytes. `fitted` holds those bytes (padded when shorter).
struct LookupKey {
  toolkit::Key fitted;
  bool longer = false;
};
// With `cut` (--cut-long-keys) a long key is cut as the library cuts keys,
// and `cutCount` counts it.
LookupKey LookupKeyOf(const OpenedIndex& index, std::string_view bytes, bool cut,
                      uint64_t& cutCount);
// The note that says --cut-long-keys cut keys: one key named, or how many.
void NoteCutKeys(const OpenedIndex& index, uint64_t cutCount, std::string_view onlyKey);

// A record number argument: a decimal 32-bit signed integer.
int32_t RecordArgument(std::string_view text);

// "1 node", "2 nodes".
inline std::string Counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace karvo::tool
