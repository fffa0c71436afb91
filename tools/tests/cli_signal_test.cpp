// Interrupting the tool: a signal during the write phase of import leaves
// the destination as it was and no temporary file; a batch of changes
// finishes the change in progress and leaves a sound index; and a process
// killed or signalled in an atomic batch or an append leaves the index as
// before, in a grouped batch as of its last committed group, never
// reporting a line it lost. Each case signals a real run at a moment it
// waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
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

// The bytes of its standard input that process `pid` has read so far.
uint64_t InputRead(int pid) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/0");
  std::string field;
  uint64_t pos = 0;
  while (info >> field)
    if (field == "pos:" && (info >> pos)) return pos;
  return 0;
}

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The entries of an index as the next writer's open leaves it (a journal
// of a commit cut off rolled back), from the verifier's count.
int64_t EntriesAfterReopening(const std::string& index) {
  const RunResult mended = Karvo({"import", index, "--append"}, WithInput(""));
  if (mended.exit != 0) return -1;
  const std::string out = Karvo({"check", index}).out;
  const size_t at = out.find(": sound: ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 9));
}

struct BatchKill {
  std::vector<std::string> options;  // after "add INDEX --batch - --trim"
  int signal;
  // A budget of transaction memory this small makes the batch write its
  // images out as it goes, old images in the journal first.
  bool smallBudget = false;
};

const std::vector<std::string> kSmallBudget = {"KARVO_TRANSACTION_BUDGET=65536"};

TEST(CliSignal, KilledBatchKeepsWholeTransactionsAndReportsOnlyThem) {
  TempDir dir;
  const std::string input = dir.File("in.tsv");
  const std::string lines = BigInput().substr(0, BigInput().find('\n', 3400000) + 1);
  WriteFile(input, lines);
  const std::string index = dir.File("t.idx");
  const std::vector<BatchKill> cases = {
      {{"--atomic"}, SIGKILL},
      {{"--atomic"}, SIGTERM},
      {{"--atomic"}, SIGKILL, true},
      {{"--group", "1000", "--group-ms", "0"}, SIGKILL},
      {{"--group", "1000", "--group-ms", "0"}, SIGTERM},
  };
  for (const BatchKill& c : cases) {
    const bool atomic = c.options[0] == "--atomic";
    SCOPED_TRACE(c.options[0] + ", signal " + std::to_string(c.signal) +
                 (c.smallBudget ? ", small budget" : ""));
    fs::remove(index);
    ASSERT_EQ(Karvo({"create", index, "--key-length", "9"}).exit, 0);
    ASSERT_EQ(Karvo({"add", index, "--batch", "-"}, WithInput("old\t1\nolder\t2\n")).exit, 0);
    std::vector<std::string> args{"add", index, "--batch", "-", "--trim"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Signalled a quarter of the way through its input.
    const RunResult r = KarvoSignalled(
        args, input, c.smallBudget ? kSmallBudget : std::vector<std::string>{},
        [&](int pid) { return InputRead(pid) > lines.size() / 4; }, 0, c.signal);
    ASSERT_EQ(r.exit, 128 + c.signal) << "the batch ended before the signal: make it longer";
    const int64_t entries = EntriesAfterReopening(index);
    EXPECT_EQ(Findings(index), "");
    ASSERT_GE(entries, 2);
    const size_t committed = static_cast<size_t>(entries - 2);
    const size_t reported = LineCount(r.out);
    // What was reported is the input's first lines, each added.
    std::string expected;
    for (size_t at = 0, n = 0; n < reported; ++n) {
      const size_t end = lines.find('\n', at);
      expected += lines.substr(at, end - at) + "\tadded\n";
      at = end + 1;
    }
    EXPECT_EQ(r.out, expected);
    if (atomic) {
      EXPECT_EQ(committed, 0u);
      EXPECT_EQ(reported, 0u);
      if (c.signal == SIGTERM) {
        EXPECT_NE(r.err.find("; nothing of the batch was applied (--atomic)"), std::string::npos)
            << r.err;
      }
      continue;
    }
    EXPECT_GT(committed, 0u);
    if (c.signal == SIGKILL) {
      // Whole groups only; what was printed of them may lag.
      EXPECT_EQ(committed % 1000, 0u) << committed;
      EXPECT_LE(reported, committed);
      EXPECT_EQ(reported % 1000, 0u) << reported;
    } else {
      // The group in progress was committed, and every committed line printed.
      EXPECT_EQ(reported, committed);
      EXPECT_NE(r.err.find("interrupted before line " + std::to_string(committed + 1) + "; the " +
                           std::to_string(committed) + " lines before it took effect"),
                std::string::npos)
          << r.err;
    }
    // The committed lines are the input's first ones.
    const size_t cut = committed == 0 ? 0 : [&] {
      size_t at = 0;
      for (size_t n = 0; n < committed; ++n) at = lines.find('\n', at) + 1;
      return at;
    }();
    EXPECT_EQ(Karvo({"find", index, "--batch", "-"}, WithInput(lines.substr(0, cut))).exit, 0);
  }
}

TEST(CliSignal, KilledAppendLeavesTheIndexBeforeOrAfter) {
  TempDir dir;
  const std::string base = dir.File("base.idx");
  WriteFile(dir.File("base.tsv"), BigInput());
  ASSERT_EQ(Karvo({"import", base, dir.File("base.tsv"), "--key-length", "9"}).exit, 0);
  // Few enough, beside the index's entries, to go in through the library.
  std::string more;
  for (int i = 0; i < kLines / 40; ++i)
    more += "n" + std::to_string(i * 7919 % 100000) + "\t" + std::to_string(i) + "\n";
  const std::string input = dir.File("more.tsv");
  WriteFile(input, more);
  const std::string index = dir.File("t.idx");
  struct {
    int signal;
    int delayMs;
    bool smallBudget = false;
  } const cases[] = {{SIGKILL, 0},  {SIGTERM, 0}, {SIGKILL, 20},
                     {SIGKILL, 60}, {SIGINT, 40}, {SIGKILL, 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + ", " + std::to_string(c.delayMs) + " ms" +
                 (c.smallBudget ? ", small budget" : ""));
    fs::remove(index);
    fs::copy_file(base, index);
    // Signalled once the input is read, while it is sorted and added.
    const RunResult r = KarvoSignalled(
        {"import", index, "--append"}, input,
        c.smallBudget ? kSmallBudget : std::vector<std::string>{},
        [&](int pid) { return InputRead(pid) >= more.size(); }, c.delayMs, c.signal);
    const int64_t entries = EntriesAfterReopening(index);
    EXPECT_EQ(Findings(index), "");
    if (r.exit == 0) {
      EXPECT_NE(r.out.find("appended through the library"), std::string::npos) << r.out;
      EXPECT_EQ(entries, kLines + kLines / 40);
      continue;
    }
    EXPECT_EQ(r.exit, 128 + c.signal) << r.err;
    if (entries == kLines + kLines / 40) {
      // The signal came while the commit wrote them, or (a SIGKILL, which
      // nothing reports) once it had returned: a signal that is caught says so.
      if (c.signal != SIGKILL) {
        EXPECT_NE(r.err.find("interrupted once the 50000 entries had been appended"),
                  std::string::npos)
            << r.err;
      }
      continue;
    }
    EXPECT_EQ(entries, kLines) << "an interrupted append left part of its entries";
    // Before the entries are added a signal ends the process at once.
    if (c.signal != SIGKILL && !r.err.empty()) {
      EXPECT_NE(r.err.find("interrupted; nothing was appended"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace karvo::cli_test
