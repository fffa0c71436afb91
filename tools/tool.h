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

  // A new index whose root the library has not yet written: it holds no
  // entry, and looking for one would add the root's block to the file.
  bool Unwritten() const {
    return tree_->store.fileLength <= storage::kBlockSize &&
           storage::RootNode(tree_->store) == storage::kFirstNodeBlock;
  }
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

// A file opened for reading only, with the index lock taken when the file
// can be opened for writing, so that nothing changes while it is read.
struct ReadOnlyFile {
  platform::File file;
  bool locked = false;
  int64_t length = 0;
};
// Opens `path` for a read-only subcommand; a file that cannot be opened ends
// the subcommand. A file that another process holds open as an index is
// refused, unless `readHeld` is set: then it is read as it stands, without
// the lock, with a note on stderr. A file this user may not write is read
// without the lock.
void OpenForReading(const std::string& path, ReadOnlyFile& out, bool readHeld);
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

// "1 node", "2 nodes".
inline std::string Counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace karvo::tool
