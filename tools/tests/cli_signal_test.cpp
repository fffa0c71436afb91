// Interrupting the tool: a signal during the write phase of import leaves
// the destination as it was and no temporary file, and a batch of changes
// finishes the change in progress and leaves a sound index. Each case
// signals a real import of two million lines at a moment it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <unistd.h>

#include "cli_support.h"

namespace karvo::cli_test {
namespace {

namespace fs = std::filesystem;

constexpr int kLines = 2000000;

const std::string& BigInput() {
  static const std::string text = [] {
    std::string t;
    t.reserve(static_cast<size_t>(kLines) * 18);
    uint32_t x = 12345;
    for (int i = 0; i < kLines; ++i) {
      x = x * 1103515245u + 12345u;
      t += "k" + std::to_string(x % 100000000u) + "\t" + std::to_string(i) + "\n";
    }
    return t;
  }();
  return text;
}

// Whether process `pid` has open a file in `dir` other than the input and
// the index it replaces: the new index being written, named or not.
bool WritesInto(int pid, const std::string& dir, const std::vector<std::string>& except) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(fd.path(), linkError).string();
    if (!linkError && target.rfind(dir, 0) == 0 &&
        std::find(except.begin(), except.end(), target) == except.end())
      return true;
  }
  return false;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct SignalCase {
  int signal;
  bool named;    // KARVO_NAMED_TEMPORARY=1: the temporary file has a name
  bool replace;  // --force over an existing index
  int delayMs;   // after the new file is open
};

TEST(CliSignal, ImportInterruptedLeavesNothingBehind) {
  TempDir dir;
  const std::string input = dir.File("in.tsv");
  WriteFile(input, BigInput());
  const std::string index = dir.File("t.idx");
  const std::string old = dir.File("old.idx");
  ASSERT_EQ(Karvo({"import", old}, WithInput("old\t1\n")).exit, 0);
  const std::string oldBytes = ReadFile(old);
  const std::vector<SignalCase> cases = {
      {SIGINT, false, false, 0}, {SIGTERM, false, false, 30}, {SIGKILL, false, false, 10},
      {SIGINT, true, false, 0},  {SIGTERM, true, false, 30},  {SIGHUP, true, false, 5},
      {SIGTERM, false, true, 0}, {SIGINT, true, true, 0},     {SIGTERM, true, true, 60},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.named ? ", named" : ", unnamed") +
                 (c.replace ? ", --force" : "") + ", " + std::to_string(c.delayMs) + " ms");
    fs::remove(index);
    if (c.replace) fs::copy_file(old, index);
    std::vector<std::string> args{"import", index, input, "--key-length", "9"};
    if (c.replace) args.push_back("--force");
    std::vector<std::string> env;
    if (c.named) env.push_back("KARVO_NAMED_TEMPORARY=1");
    const std::string dirPath = dir.File("");
    const RunResult r = KarvoSignalled(
        args, "/dev/null", env,
        [&](int pid) {
          return WritesInto(pid, dirPath, {input, index});
        },
        c.delayMs, c.signal);
    // Either the import was interrupted, and the directory is as it was, or
    // the new index was already in place, complete, when the signal came.
    EXPECT_TRUE(r.exit == 0 || r.exit == 128 + c.signal) << r.exit << r.err;
    if (r.exit == 0) {
      EXPECT_GT(c.delayMs, 0) << "a signal at once must come during the write";
    }
    const bool complete = fs::exists(index) && ReadFile(index) != oldBytes;
    if (r.exit == 0 || complete) {
      EXPECT_EQ(Names(dirPath), (std::vector<std::string>{"in.tsv", "old.idx", "t.idx"}));
      EXPECT_EQ(Findings(index), "");
      EXPECT_NE(Karvo({"stat", index}).out.find("entries         2000000\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.exit, 128 + c.signal) << r.err;
    const std::vector<std::string> before =
        c.replace ? std::vector<std::string>{"in.tsv", "old.idx", "t.idx"}
                  : std::vector<std::string>{"in.tsv", "old.idx"};
    EXPECT_EQ(Names(dirPath), before);
  }
}

TEST(CliSignal, BatchFinishesTheChangeInProgress) {
  TempDir dir;
  const std::string input = dir.File("in.tsv");
  WriteFile(input, BigInput().substr(0, BigInput().find('\n', 4000000) + 1));
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"create", index, "--key-length", "9"}).exit, 0);
  // Signalled once the batch is well under way: the index has grown.
  const RunResult r = KarvoSignalled(
      {"add", index, "--batch", input}, "/dev/null", {},
      [&](int) {
        std::error_code ec;
        return fs::file_size(index, ec) > uintmax_t{100} * 1024;
      },
      0, SIGTERM);
  ASSERT_EQ(r.exit, 128 + SIGTERM) << "the batch ended before the signal: make it longer";
  EXPECT_NE(r.err.find("interrupted before line"), std::string::npos) << r.err;
  EXPECT_EQ(Findings(index), "");
  // Every line reported added is in the index, and nothing else.
  size_t lines = 0;
  for (const char ch : r.out) lines += ch == '\n';
  const RunResult listed = Karvo({"list", index});
  size_t entries = 0;
  for (const char ch : listed.out) entries += ch == '\n';
  EXPECT_EQ(entries, lines);
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace karvo::cli_test
