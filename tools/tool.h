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

#include "btree/tree.h"
#include "storage/lifecycle.h"
#include "platform/file.h"
#include "storage/format.h"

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

// An index opened through the library's lifecycle, with its lock held, and
// closed (header written) when the object goes. The tree state is large, so
// it lives on the heap.
class OpenedIndex {
 public:
  // Opens for reading and writing; a file that cannot be opened, is locked by
  // another process or is not a usable index ends the subcommand.
  explicit OpenedIndex(const std::string& path);
  ~OpenedIndex();
  OpenedIndex(const OpenedIndex&) = delete;
  OpenedIndex& operator=(const OpenedIndex&) = delete;

  btree::TreeState& tree() { return *tree_; }
  storage::BlockStore& store() { return tree_->store; }
  const storage::Geometry& geometry() const { return tree_->store.geometry; }
  const std::string& path() const { return path_; }

  // Writes the header if it changed; a failure ends the subcommand.
  void Sync();
  // Closes, writing the header; a failure ends the subcommand.
  void Close();
  // Ends the subcommand for an engine call that returned false, naming the
  // fault the block store recorded.
  [[noreturn]] void FailEngine(const std::string& doing);

 private:
  std::string path_;
  std::unique_ptr<btree::TreeState> tree_;
  bool open_ = false;
};

// A file opened for reading only. It takes the index lock when it can, so
// that nothing changes while it is read; when another process holds the
// lock it reads without it and says so on stderr.
struct ReadOnlyFile {
  platform::File file;
  bool locked = false;
  int64_t length = 0;
};
// Opens `path` for a read-only subcommand; a file that cannot be opened ends
// the subcommand. Without `tryLock` the file is opened for reading only and
// no lock is taken.
void OpenForReading(const std::string& path, ReadOnlyFile& out, bool tryLock = true);
void CloseReading(ReadOnlyFile& f);

// Reads and checks block 1; ends the subcommand when the file is not an
// index whose nodes can be read.
storage::HeaderFields ReadUsableHeader(const std::string& path, const ReadOnlyFile& f);

// A key given on the command line, in the escaped text form, as bytes.
// Ends the subcommand for a bad escape or a zero byte.
std::string KeyArgument(std::string_view text, const char* what);

// Bytes fitted to the key length as the library fits keys: padded on the
// right with blanks, or cut.
btree::Key FitBytes(const storage::Geometry& g, std::string_view bytes);

// A record number argument: a decimal 32-bit signed integer.
int32_t RecordArgument(std::string_view text);

// True when the path names an existing file system entry.
bool Exists(const std::string& path);

}  // namespace karvo::tool
