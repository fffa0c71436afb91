// Helpers for the tests of the karvo tool: running the real binary on real
// files, and index files written byte by byte from a description, so that a
// fault in the library's format code cannot hide itself in a fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvo::cli_test {

struct RunResult {
  int exit = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                // standard input
  std::optional<std::string> path;  // PATH for the child, when set
  bool stderrTerminal = false;      // stderr on a pseudo-terminal
  bool closeStdout = false;         // start the child with stdout closed
  std::string stdoutTo;             // when set, stdout opened on this file, not captured
};

inline RunOptions WithInput(std::string input) {
  RunOptions o;
  o.input = std::move(input);
  return o;
}

// Runs the karvo binary (named by KARVO_CLI) with the arguments and waits
// for it; a crash gives exit 128 + the signal, and a run still going after
// two minutes is killed (exit 137).
RunResult Karvo(const std::vector<std::string>& args, const RunOptions& options = {});

// Starts the karvo binary with standard input from `inputPath`, waits until
// `ready()` holds (polled every millisecond; it gets the child's process
// id), then `delayMs` more, sends `signal` and waits for the end. A child
// that ends before is not signalled. `environment` adds NAME=VALUE entries.
RunResult KarvoSignalled(const std::vector<std::string>& args, const std::string& inputPath,
                         const std::vector<std::string>& environment,
                         const std::function<bool(int pid)>& ready, int delayMs, int signal);

// A run of the karvo binary started and not yet waited for, with files of
// its own, so that several run at once.
struct Started {
  int pid = -1;
  std::string stem;  // its input, output and error files are STEM.in, .out, .err
};
// Starts the karvo binary with empty standard input.
Started StartKarvo(const std::vector<std::string>& args);
// Whether it is still running.
bool StillRunning(const Started& run);
// Waits for the end (a run still going after two minutes is killed).
RunResult FinishKarvo(Started& run);

// The path of the karvo binary the runs above start.
std::string KarvoBinary();

// Whether a program can be found on PATH.
bool OnPath(const std::string& program);

// Runs a shell command line; returns its exit status.
int Shell(const std::string& command);

// The verifier's findings for a file, one per line; empty for a sound index.
std::string Findings(const std::string& path);

// Builds an index through the library's exports, one BTADDKEY per entry in
// the order given; returns how many the library refused (repeated keys of a
// unique index). Keys are text without zero bytes.
int AddOneByOne(const std::string& path, int keyLength, bool unique,
                const std::vector<std::pair<std::string, int32_t>>& entries);

// A fresh directory per test, removed afterwards.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Keys are written padded with blanks to the key length.
struct Entry {
  std::string key;
  int32_t record = 0;
  int32_t child = 0;
};
struct Node {
  int32_t child0 = 0;
  std::vector<Entry> entries;
};
struct IndexLayout {
  int keyLength = 200;
  bool unique = false;
  int32_t root = 2;
  std::map<int32_t, Node> nodes;
  std::map<int32_t, int32_t> freeBlocks;  // block -> link
  int32_t freeListHead = 0;
  // Unset fields follow from the description.
  std::optional<int32_t> nextNewNode, nodesInUse, keyCount;
};
// The index image; its last block is the highest block described.
std::string IndexBytes(const IndexLayout& layout);

int OrderFor(int keyLength);

// Byte offsets inside a node of this key length.
size_t ChildOffset(int keyLength, int j);
size_t EntryOffset(int keyLength, int i);

void PutI32(std::string& bytes, size_t at, int32_t v);

// Text the tool writes for a key of printable bytes: the key padded to the
// key length.
std::string Padded(const std::string& key, int keyLength);

}  // namespace karvo::cli_test
