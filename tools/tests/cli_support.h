// Helpers for the tests of the karvo tool: running the real binary on real
// files, and index files written from a description by the tests' own
// builder (support/index_image.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/index_image.h"
#include "support/test_support.h"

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

// The format's reader and builder, files and directories, shared with the
// library's tests.
using testing::ChildOffset;
using testing::EntryImage;
using testing::EntryOffset;
using testing::Fit;
using testing::I32At;
using testing::IndexLayout;
using testing::NodeImage;
using testing::OrderFor;
using testing::PutI32;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The described index as text, as the tool's tests compare files.
std::string IndexBytes(const IndexLayout& layout);

}  // namespace karvo::cli_test
