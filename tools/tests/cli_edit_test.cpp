// create, add, delete, find and list through the real binary, one index per
// table, each row run in turn against the file the rows before it left.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"
#include "karvo.h"
#include "storage/format.h"
#include "support/file_damage.h"

namespace karvo::cli_test {
namespace {

// One run of the binary and what it must give. Stdout is compared whole, while stderr is only
// searched for errPart. A row that leaves out exit expects success.
struct Step {
  std::vector<std::string> args;  // "@" stands for the index path
  std::string out;
  int exit = 0;
  std::string errPart = "";  // a part of stderr; empty: stderr must be empty
  // In `out`, "@" stands for the index path too.
};

// The run gave the exit status and output expected, and stderr holds
// errPart (or nothing when errPart is empty); `shown` names the run.
void ExpectRun(const RunResult& r, int exit, const std::string& out, const std::string& errPart,
               const std::string& shown) {
  EXPECT_EQ(r.exit, exit) << shown << "\n" << r.err;
  EXPECT_EQ(r.out, out) << shown;
  if (errPart.empty())
    EXPECT_EQ(r.err, "") << shown;
  else
    EXPECT_NE(r.err.find(errPart), std::string::npos) << shown << "\nstderr: " << r.err;
}

void RunSteps(const std::vector<Step>& steps) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  for (const Step& s : steps) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& a : s.args) {
      args.push_back(a == "@" ? index : a);
      shown += a + " ";
    }
    const RunResult r = Karvo(args);
    std::string out = s.out;
    if (const size_t at = out.find('@'); at != std::string::npos) out.replace(at, 1, index);
    ExpectRun(r, s.exit, out, s.errPart, shown);
  }
}

// Keys are padded with spaces to 4 bytes, which is why "b" is reported as "b   " and does not
// match "be". The "a\\tb" argument is an escape that the tool turns into a tab, and list writes it
// back as an escape; that key sorts before "an" because a tab is below 'n'. A delete must match
// both key and record: the second delete of "be" 3 fails although "be" 1 is still there. Five adds
// less one delete leave the 4 entries that check counts.
TEST(CliEdit, AddFindDeleteOnIndexWithDuplicates) {
  RunSteps({
      {{"create", "@", "--key-length", "4"}, "", 0},
      {{"add", "@", "be", "1"}, "", 0},
      {{"add", "@", "an", "2"}, "", 0},
      {{"add", "@", "be", "3"}, "", 0},
      {{"add", "@", "do", "-4"}, "", 0},
      {{"add", "@", "a\\tb", "5"}, "", 0},
      {{"find", "@", "be"}, "1\n", 0},
      {{"find", "@", "be", "--all"}, "1\n3\n", 0},
      {{"find", "@", "do"}, "-4\n", 0},
      {{"find", "@", "a\\tb"}, "5\n", 0},
      {{"find", "@", "b"}, "", 1, "key \"b   \" not found"},
      {{"list", "@"}, "a\\tb \t5\nan  \t2\nbe  \t1\nbe  \t3\ndo  \t-4\n", 0},
      {{"delete", "@", "be", "3"}, "", 0},
      {{"delete", "@", "be", "3"}, "", 1, "no entry with key \"be  \" and record number 3"},
      {{"delete", "@", "zz", "1"}, "", 1, "no entry"},
      {{"list", "@"}, "a\\tb \t5\nan  \t2\nbe  \t1\ndo  \t-4\n", 0},
      {{"check", "@"}, "@: sound: 4 entries in 1 node, height 1\n", 0},
  });
}

// At the last block a file can have, an add that needs a new block is
// refused as full, with exit 2 and that reason, not as damage; the index is
// as it was, and takes finds, deletes and adds that fit.
TEST(CliEdit, FullIndexRefusesAnAddThatNeedsABlock) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"create", index, "--key-length", "200"}).exit, 0);
  // An empty root in the one block left; its split would need two.
  const std::string reason = testing::PlaceRootAtBlock(index, storage::kMaxBlockNumber - 1);
  if (!reason.empty()) GTEST_SKIP() << reason;
  for (const char* key : {"b", "d", "f", "h"})
    ASSERT_EQ(Karvo({"add", index, key, "1"}).exit, 0) << key;
  const auto length = std::filesystem::file_size(index);
  const RunResult full = Karvo({"add", index, "e", "2"});
  EXPECT_EQ(full.exit, 2);
  EXPECT_EQ(full.out, "");
  EXPECT_NE(full.err.find(index + ": adding the entry failed: the index is full"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(full.err.find("damaged"), std::string::npos) << full.err;
  EXPECT_EQ(std::filesystem::file_size(index), length);
  EXPECT_EQ(Karvo({"find", index, "f"}).out, "1\n");
  EXPECT_EQ(Karvo({"find", index, "e"}).exit, 1);
  EXPECT_EQ(Karvo({"delete", index, "h", "1"}).exit, 0);
  EXPECT_EQ(Karvo({"add", index, "e", "2"}).exit, 0);
  EXPECT_EQ(Karvo({"find", index, "e"}).out, "2\n");
}

// A refused duplicate gives exit 1, not the 2 of a usage or file error, and the final list shows
// that record 1 kept its place. "ab" is accepted because it is stored as "ab ", a different key
// from "abc", and sorts before it.
TEST(CliEdit, UniqueIndexRefusesPresentKey) {
  RunSteps({
      {{"create", "@", "--key-length", "3", "--unique"}, "", 0},
      {{"add", "@", "abc", "1"}, "", 0},
      {{"add", "@", "abc", "2"}, "", 1, "already present and the index has unique keys"},
      {{"add", "@", "ab", "2"}, "", 0},
      {{"list", "@"}, "ab \t2\nabc\t1\n", 0},
  });
}

// The order of the rows matters. The first nine need the index to be absent, and the creates that
// fail must leave no file, or the create with key length 2 would be refused as already existing.
// After "--", "-f" is a key and not an option, while a negative record number needs no "--". The
// record limits are tested from both sides: 2147483648 is one too many, -2147483648 is stored and
// read back.
TEST(CliEdit, ErrorsAreUsageOrFileProblems) {
  RunSteps({
      {{"add", "@", "k", "1"}, "", 2, "no such file"},
      {{"find", "@", "k"}, "", 2, "no such file"},
      {{"delete", "@", "k", "1"}, "", 2, "no such file"},
      {{"list", "@"}, "", 2, "no such file"},
      {{"export", "@"}, "", 2, "no such file"},
      {{"stat", "@"}, "", 2, "no such file"},
      {{"check", "@"}, "", 2, "no such file"},
      {{"inspect", "@"}, "", 2, "no such file"},
      {{"repair", "@", "--output", "@"}, "", 2, "no such file"},
      {{"create", "@", "--key-length", "502"}, "", 2, "key length must be 0 to 501"},
      {{"create", "@", "--key-length", "-1"}, "", 2, "key length must be 0 to 501"},
      {{"create", "@"}, "", 2, "--key-length is required"},
      {{"create", "@", "--key-length", "2"}, "", 0},
      {{"create", "@", "--key-length", "2"}, "", 2, "already exists"},
      {{"add", "@", "abc", "1"}, "", 2, "longer than the index's key length 2"},
      {{"add", "@", "ab", "x"}, "", 2, "is not a whole number"},
      {{"add", "@", "ab", "2147483648"}, "", 2, "is not a whole number"},
      {{"add", "@", "a\\q", "1"}, "", 2, "unknown escape"},
      {{"add", "@", "a\\x00", "1"}, "", 2, "zero byte"},
      {{"add", "@", "ab"}, "", 2, "RECORD is required"},
      {{"add", "@", "-foo", "5"}, "", 2, "add: unknown option \"-foo\""},
      {{"add", "@", "--foo", "5"}, "", 2, "add: unknown option \"--foo\""},
      {{"add", "@", "--", "-f", "5"}, "", 0},
      {{"find", "@", "--", "-f"}, "5\n", 0},
      {{"delete", "@", "--", "-f", "5"}, "", 0},
      {{"frobnicate", "@"}, "", 2, "frobnicate"},
      {{}, "", 2, "A subcommand is required"},
      {{"list", "@", "--from", "a", "--after", "b"}, "", 2, "excludes"},
      {{"list", "@", "--limit", "-1"}, "", 2, "--limit must not be negative"},
      {{"add", "@", "ab", "-2147483648"}, "", 0},
      {{"find", "@", "ab"}, "-2147483648\n", 0},
  });
}

// A new index in a directory that does not exist: the message says which
// directory is missing, for every subcommand that writes a new file.
TEST(CliEdit, NewIndexInAMissingDirectorySaysSo) {
  TempDir dir;
  const std::string missing = dir.File("none");
  const std::string index = missing + "/x.idx";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create", index, "--key-length", "4"},
        {"import", index, "--key-length", "4"}}) {
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 2) << args[0];
    EXPECT_EQ(r.err, "karvo: " + index + ": cannot be created: its directory " + missing +
                         " does not exist\n")
        << args[0];
  }
}

// Every usage error is one line on stderr, "karvo: ...", and exit 2, whether
// the tool or CLI11 finds it.
TEST(CliEdit, UsageErrorsAreOneLine) {
  // The rows are about the argument list alone: x.idx is a bare relative name that the test does
  // not create.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--frobnicate"},
      {"add", "x.idx"},
      {"add", "x.idx", "-foo", "5"},
      {"create", "x.idx"},
      {"create", "x.idx", "--key-length", "many"},
      {"list", "x.idx", "--from", "a", "--after", "b"},
      {"list", "x.idx", "--limit"},
      {"find", "x.idx", "a", "b"},
      {"import", "x.idx", "--format", "csv"},
  };
  for (const auto& args : cases) {
    const RunResult r = Karvo(args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(r.exit, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that stderr begins with the prefix.
    EXPECT_EQ(r.err.rfind("karvo: ", 0), 0u) << shown << r.err;
    // The first newline must be the last byte, so there is exactly one line and it is ended. For
    // an empty stderr both sides would wrap to npos and compare equal; the prefix check above is
    // what rules that case out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << r.err;
  }
}

TEST(CliEdit, DirectoryIsRefusedByEverySubcommand) {
  TempDir dir;
  const std::string d = dir.File("d.idx");
  std::filesystem::create_directory(d);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check", d},
                                               {"stat", d},
                                               {"export", d},
                                               {"inspect", d},
                                               {"repair", d, "--output", dir.File("o.idx")},
                                               {"list", d},
                                               {"find", d, "a"},
                                               {"add", d, "a", "1"},
                                               {"delete", d, "a", "1"}}) {
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 2) << args[0];
    EXPECT_NE(r.err.find("karvo: " + d + ": cannot be opened"), std::string::npos)
        << args[0] << ": " << r.err;
  }
}

TEST(CliEdit, CreateForceReplacesOnlyIndexFiles) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  const std::string other = dir.File("notes.txt");
  WriteFile(other, "precious data, not an index\n");
  RunResult r = Karvo({"create", other, "--key-length", "4", "--force"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("not an index file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(other), "precious data, not an index\n");

  ASSERT_EQ(Karvo({"create", index, "--key-length", "4"}).exit, 0);
  ASSERT_EQ(Karvo({"add", index, "abcd", "1"}).exit, 0);
  r = Karvo({"create", index, "--key-length", "6", "--unique", "--force"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string header = ReadFile(index);
  ASSERT_EQ(header.size(), 1024u);  // a new index is its header alone
  EXPECT_EQ(header[2], 6);          // keyLength
  EXPECT_EQ(header[6], 1);          // uniqueKeys
  EXPECT_EQ(Karvo({"list", index}).out, "");
}

// Started with stdout closed, the index would be the first file opened and
// take its descriptor: the output must fail, never land in the index.
TEST(CliEdit, ClosedStandardOutputNeverReachesTheIndex) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"import", index}, WithInput("ab\t1\ncd\t2\n")).exit, 0);
  const std::string before = ReadFile(index);
  RunOptions closed;
  closed.closeStdout = true;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", index},
                                               {"export", index},
                                               {"find", index, "ab"},
                                               {"stat", index},
                                               {"check", index},
                                               {"inspect", index}}) {
    const RunResult r = Karvo(args, closed);
    EXPECT_EQ(r.exit, 2) << args[0];
    EXPECT_NE(r.err.find("writing to standard output failed"), std::string::npos)
        << args[0] << r.err;
    EXPECT_EQ(ReadFile(index), before) << args[0];
  }
}

// Standard output on a full device: every subcommand that prints fails with
// exit 2 and says why, also one whose change took effect before it printed
// (a script must not take an import whose summary was lost for a clean one).
TEST(CliEdit, FullStandardOutputFailsEverySubcommandThatPrints) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string index = dir.File("t.idx");
  const std::string fresh = dir.File("new.idx");
  // 64 entries: one more goes in through the library, three by a rebuild.
  std::string entries;
  for (int i = 0; i < 64; ++i)
    entries += "k" + std::to_string(10 + i) + "\t" + std::to_string(i) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"list", index}, ""},
      {{"export", index}, ""},
      {{"export", index, "--format", "dump"}, ""},
      {{"find", index, "k10"}, ""},
      {{"find", index, "--batch", "-"}, "k10\nk11\n"},
      {{"add", index, "--batch", "-"}, "k99\t1\n"},
      {{"delete", index, "--batch", "-"}, "k10\t0\n"},
      {{"stat", index}, ""},
      {{"check", index}, ""},
      {{"inspect", index}, ""},
      {{"import", fresh}, "ab\t1\n"},
      {{"import", index, "--append"}, "k99\t1\n"},
      {{"import", index, "--append"}, "k97\t1\nk98\t2\nk99\t3\n"},
      {{"repair", index, "--output", fresh, "--scan"}, ""},
      {{"--help"}, ""},
      {{"import", "--help"}, ""},
      {{"--version"}, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    ASSERT_EQ(Karvo({"import", index, "--force"}, WithInput(entries)).exit, 0);
    std::filesystem::remove(fresh);
    RunOptions full = WithInput(c.input);
    full.stdoutTo = "/dev/full";
    const RunResult r = Karvo(c.args, full);
    EXPECT_EQ(r.exit, 2) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("karvo: writing to standard output failed"), std::string::npos)
        << shown << "\nstderr: " << r.err;
  }
}

TEST(CliEdit, HelpOnEverySubcommand) {
  for (const char* sub : {"create", "add", "delete", "find", "list", "export", "import", "stat",
                          "check", "inspect", "repair"}) {
    const RunResult r = Karvo({sub, "--help"});
    EXPECT_EQ(r.exit, 0) << sub;
    EXPECT_NE(r.out.find(std::string("Usage: karvo ") + sub), std::string::npos) << sub << r.out;
  }
  const RunResult version = Karvo({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out.rfind("karvo ", 0), 0u) << version.out;
}

// Ranges over AN(2) BE(1) BE(3) DO(4) CA(5), key length 2.
struct ListCase {
  // Placed after "list INDEX" on the command line.
  std::vector<std::string> options;
  std::string out;
};

TEST(CliList, RangesDirectionsDistinctAndLimit) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"import", index, "--key-length", "2"},
                  WithInput("BE\t1\nAN\t2\nBE\t3\nDO\t4\nCA\t5\n"))
                .exit,
            0);
  const std::vector<ListCase> cases = {
      {{}, "AN\t2\nBE\t1\nBE\t3\nCA\t5\nDO\t4\n"},
      {{"--reverse"}, "DO\t4\nCA\t5\nBE\t3\nBE\t1\nAN\t2\n"},
      {{"--from", "BE"}, "BE\t1\nBE\t3\nCA\t5\nDO\t4\n"},
      {{"--after", "BE"}, "CA\t5\nDO\t4\n"},
      {{"--from", "B"}, "BE\t1\nBE\t3\nCA\t5\nDO\t4\n"},  // "B " sorts before "BE"
      {{"--before", "CA"}, "AN\t2\nBE\t1\nBE\t3\n"},
      {{"--to", "CA"}, "AN\t2\nBE\t1\nBE\t3\nCA\t5\n"},
      {{"--from", "BE", "--to", "BE"}, "BE\t1\nBE\t3\n"},
      {{"--after", "AN", "--before", "DO", "--reverse"}, "CA\t5\nBE\t3\nBE\t1\n"},
      {{"--to", "BE", "--reverse"}, "BE\t3\nBE\t1\nAN\t2\n"},
      {{"--before", "AN"}, ""},
      {{"--after", "DO"}, ""},
      {{"--from", "ZZ", "--reverse"}, ""},
      {{"--before", "ZZ", "--reverse"}, "DO\t4\nCA\t5\nBE\t3\nBE\t1\nAN\t2\n"},
      {{"--distinct"}, "AN\t2\nBE\t1\nCA\t5\nDO\t4\n"},
      {{"--distinct", "--reverse"}, "DO\t4\nCA\t5\nBE\t3\nAN\t2\n"},
      {{"--limit", "2"}, "AN\t2\nBE\t1\n"},
      {{"--limit", "0"}, ""},
      {{"--from", "BE", "--distinct", "--limit", "2"}, "BE\t1\nCA\t5\n"},
  };
  for (const ListCase& c : cases) {
    std::vector<std::string> args{"list", index};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Karvo(args);
    std::string shown;
    for (const std::string& o : c.options) shown += o + " ";
    EXPECT_EQ(r.exit, 0) << shown << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
  }
}

// Keys longer than the key length (8) as what they are: never equal to a
// stored key, and as bounds after every key equal to their first 8 bytes;
// --cut-long-keys cuts them, and says so. The index holds abcdefgg (1),
// abcdefgh (2) and abcdefgi (3).
TEST(CliLongKeys, NeverFoundAndBoundsComparedInFull) {
  const std::string gg = "abcdefgg\t1\n", gh = "abcdefgh\t2\n", gi = "abcdefgi\t3\n";
  const std::string cutNote = "karvo: note: @: key \"abcdefgh-x\" was cut to the key length 8";
  std::vector<Step> steps = {
      {{"find", "@", "abcdefgh"}, "2\n", 0},
      {{"find", "@", "abcdefgh-x"},
       "",
       1,
       "key \"abcdefgh-x\" not found: it is 10 bytes, longer than the index's key length 8"},
      {{"find", "@", "abcdefgh-x", "--cut-long-keys"}, "2\n", 0, cutNote},
      {{"list", "@", "--from", "abcdefgh-x"}, gi, 0},
      {{"list", "@", "--after", "abcdefgh-x"}, gi, 0},
      {{"list", "@", "--before", "abcdefgh-x"}, gg + gh, 0},
      {{"list", "@", "--to", "abcdefgh-x"}, gg + gh, 0},
      {{"list", "@", "--from", "abcdefgh-x", "--reverse"}, gi, 0},
      {{"list", "@", "--before", "abcdefgh-x", "--reverse"}, gh + gg, 0},
      {{"list", "@", "--from", "abcdefgg-x", "--before", "abcdefgh-x"}, gh, 0},
      // Whatever the extra bytes are, blanks or bytes below them.
      {{"list", "@", "--before", "abcdefgh\\x01"}, gg + gh, 0},
      {{"list", "@", "--from", "abcdefgh "}, gi, 0},
      {{"list", "@", "--from", "abcdefgz-x"}, "", 0},
      {{"list", "@", "--before", "abcdefgz-x"}, gg + gh + gi, 0},
      {{"list", "@", "--from", "abcdefgh-x", "--cut-long-keys"}, gh + gi, 0, cutNote},
      {{"list", "@", "--before", "abcdefgh-x", "--cut-long-keys"}, gg, 0, cutNote},
      {{"list", "@", "--from", "abcdefgg-x", "--to", "abcdefgh-x", "--cut-long-keys"},
       gg + gh,
       0,
       "karvo: note: @: 2 keys were cut to the key length 8"},
  };
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"import", index, "--key-length", "8"}, WithInput(gg + gh + gi)).exit, 0);
  for (Step& s : steps) {
    for (std::string& a : s.args)
      if (a == "@") a = index;
    if (const size_t at = s.errPart.find('@'); at != std::string::npos)
      s.errPart.replace(at, 1, index);
    std::string shown;
    for (const std::string& a : s.args) shown += a + " ";
    const RunResult r = Karvo(s.args);
    ExpectRun(r, s.exit, s.out, s.errPart, shown);
  }
  // A batch: the long key printed as given, not found; cut, found, and said once.
  const std::string lines = "abcdefgh\nabcdefgh-x\n";
  RunResult r = Karvo({"find", index, "--batch", "-"}, WithInput(lines));
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "abcdefgh\t2\nabcdefgh-x\tnot found\n");
  EXPECT_EQ(r.err, "");
  r = Karvo({"find", index, "--batch", "-", "--cut-long-keys"}, WithInput(lines));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "abcdefgh\t2\nabcdefgh\t2\n");
  EXPECT_EQ(r.err,
            "karvo: note: " + index + ": 1 key was cut to the key length 8 (--cut-long-keys)\n");
}

TEST(CliList, EmptyIndexListsNothing) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"create", index, "--key-length", "8"}).exit, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", index},
                                               {"list", index, "--reverse"},
                                               {"list", index, "--from", "a"},
                                               {"export", index}}) {
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Karvo({"find", index, "a"}).exit, 1);
}

// --batch: one result line per input line, in a sequence of runs against
// one index (key length 6).
struct BatchStep {
  std::vector<std::string> args;  // after "SUBCOMMAND INDEX"
  std::string input;
  std::string out;
  int exit = 0;
  // As in Step, empty means that stderr must be empty.
  std::string errPart = "";
};

TEST(CliBatch, OneResultLinePerInputLine) {
  TempDir dir;
  const std::string index = dir.File("b.idx");
  ASSERT_EQ(Karvo({"create", index, "--key-length", "6"}).exit, 0);
  const std::vector<BatchStep> steps = {
      {{"add", "--batch", "-"},
       "pear\t2\napple\t1\r\napple\t3\n\\x80\t4",
       "pear  \t2\tadded\napple \t1\tadded\napple \t3\tadded\n\\x80     \t4\tadded\n"},
      // A bad line stops the batch; the lines before it took effect.
      {{"add", "--batch", "-"},
       "fig\t5\nbad line\nkiwi\t6\n",
       "fig   \t5\tadded\n",
       2,
       "standard input: line 2: no tab between the key and the record number; stopped there"},
      {{"add", "--batch", "-", "--keep-going"},
       "kiwi\t6\nfig\tx\ntoolongkey\t7\na\\q\t8\nlime\t9\n",
       "kiwi  \t6\tadded\n"
       "error: line 2: record number \"x\" is not a whole number from -2147483648 to 2147483647\n"
       "error: line 3: key \"toolongkey\" is 10 bytes, longer than the index's key length 6\n"
       "error: line 4: unknown escape (use \\t, \\n, \\\\ or \\xHH)\n"
       "lime  \t9\tadded\n",
       2,
       "3 of 5 lines were bad and passed over"},
      // find takes the key before a tab, so that export output can feed it;
      // a key longer than the key length is never found, and printed as given.
      {{"find", "--batch", "-"},
       "apple\t99\nnone\nfig\npear-tree\n",
       "apple \t1\nnone  \tnot found\nfig   \t5\npear-tree\tnot found\n",
       1},
      {{"find", "--batch", "-", "--all", "--trim"}, "apple\n\\x80\n", "apple\t1 3\n\\x80\t4\n"},
      {{"find", "--batch", "-", "--raw"}, "\\x80\n", "\x80     \t4\n"},
      {{"delete", "--batch", "-"},
       "apple\t3\napple\t3\n",
       "apple \t3\tdeleted\napple \t3\tnot found\n",
       1},
      {{"find", "--batch", "-"}, "", ""},
      {{"find", "--batch", "missing.txt"}, "", "", 2, "missing.txt: cannot be opened"},
      {{"find", "apple", "--batch", "-"}, "", "", 2, "find: give KEY or --batch, not both"},
      {{"add", "k", "1", "--keep-going"}, "", "", 2, "belong to --batch"},
  };
  for (const BatchStep& s : steps) {
    std::vector<std::string> args{s.args[0], index};
    args.insert(args.end(), s.args.begin() + 1, s.args.end());
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    const RunResult r = Karvo(args, WithInput(s.input));
    ExpectRun(r, s.exit, s.out, s.errPart, shown);
  }
  EXPECT_EQ(Findings(index), "");
  EXPECT_EQ(Karvo({"list", index, "--trim"}).out,
            "apple\t1\nfig\t5\nkiwi\t6\nlime\t9\npear\t2\n\\x80\t4\n");
}

// A batch that stops on a failed write of the index (here the file-size
// limit, its signal ignored, as a full disk fails a write) leaves whole result
// lines only: every line before the failure with its result, the failing one
// ended with "failed".
TEST(CliBatch, FailedWriteLeavesWholeLines) {
  TempDir dir;
  const std::string index = dir.File("f.idx");
  ASSERT_EQ(Karvo({"create", index, "--key-length", "200"}).exit, 0);
  std::string lines;
  for (int i = 0; i < 3000; ++i)
    lines += "z" + std::to_string(100000 + i) + "\t" + std::to_string(i) + "\n";
  WriteFile(dir.File("in.tsv"), lines);
  // ulimit -f counts blocks of 512 or 1024 bytes: a limit of 100 or 200 KB,
  // far below the index's 3000 entries and far above the output.
  const int rc = Shell("cd '" + dir.File("") + "' && (ulimit -f 200; trap '' XFSZ; exec '" +
                       KarvoBinary() + "' add f.idx --batch in.tsv --trim > out.txt 2> err.txt)");
  EXPECT_EQ(rc, 2);
  const std::string out = ReadFile(dir.File("out.txt"));
  const std::string err = ReadFile(dir.File("err.txt"));
  EXPECT_NE(err.find("adding the entry failed: the system failed a read or a write"),
            std::string::npos)
      << err;
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  size_t count = 0;
  std::string last;
  for (size_t at = 0; at < out.size(); ++count) {
    const size_t end = out.find('\n', at);
    last = out.substr(at, end - at);
    const std::string expected =
        "z" + std::to_string(100000 + count) + "\t" + std::to_string(count);
    if (end + 1 < out.size()) {
      EXPECT_EQ(last, expected + "\tadded");
    }
    at = end + 1;
  }
  EXPECT_LT(count, 3000u);
  EXPECT_EQ(last, "z" + std::to_string(100000 + count - 1) + "\t" + std::to_string(count - 1) +
                      "\tfailed");
}

// A batch changes the index as the same changes one by one do.
TEST(CliBatch, SameIndexAsOneByOne) {
  TempDir dir;
  const std::string batch = dir.File("batch.idx");
  std::vector<std::pair<std::string, int32_t>> entries;
  std::string adds, deletes;
  for (int i = 0; i < 3000; ++i) {
    entries.emplace_back("k" + std::to_string(i * 7919 % 1000), i);
    adds += entries.back().first + "\t" + std::to_string(i) + "\n";
    if (i % 3 == 0) deletes += entries.back().first + "\t" + std::to_string(i) + "\n";
  }
  const std::string model = dir.File("model.idx");
  AddOneByOne(model, 5, false, entries);
  ASSERT_EQ(BTOPENINDEX(model.c_str()), KARVO_TRUE);
  for (int i = 0; i < 3000; i += 3) EXPECT_EQ(BTDELETEKEY(entries[i].first.c_str(), i), KARVO_TRUE);
  BTCLOSEINDEX();

  ASSERT_EQ(Karvo({"create", batch, "--key-length", "5"}).exit, 0);
  WriteFile(dir.File("adds.tsv"), adds);
  RunOptions terminal = WithInput(deletes);
  terminal.stderrTerminal = true;
  RunResult r = Karvo({"add", batch, "--batch", dir.File("adds.tsv")});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress bar off a terminal
  r = Karvo({"delete", batch, "--batch", "-"}, terminal);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("deleting"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("100% 1000/1000"), std::string::npos) << r.err;
  EXPECT_EQ(Findings(batch), "");
  EXPECT_EQ(Karvo({"export", batch}).out, Karvo({"export", model}).out);
}

// How a batch of changes reaches the index: --atomic (the whole batch or
// nothing) and groups. Each row runs on a fresh unique index of key length 4
// holding "old" 1 and "mid" 2, and ends with the index's entries.
struct CommitCase {
  std::vector<std::string> args;  // after "SUBCOMMAND INDEX"
  std::string input;
  std::string out;
  int exit;
  std::string errPart;  // empty: stderr must be empty
  std::string after;    // karvo list --trim
};

TEST(CliBatch, AtomicBatchesAndGroups) {
  const std::string before = "mid\t2\nold\t1\n";
  const std::vector<CommitCase> cases = {
      {{"add", "--batch", "-", "--atomic"},
       "a\t5\nb\t6\n",
       "a   \t5\tadded\nb   \t6\tadded\n",
       0,
       "",
       "a\t5\nb\t6\nmid\t2\nold\t1\n"},
      // A key present in a unique index is a line's outcome, not a bad line.
      {{"add", "--batch", "-", "--atomic"},
       "a\t5\nold\t6\n",
       "a   \t5\tadded\nold \t6\tpresent\n",
       1,
       "",
       "a\t5\nmid\t2\nold\t1\n"},
      // Every kind of bad line rolls the whole batch back.
      {{"add", "--batch", "-", "--atomic"},
       "a\t5\nb\t6\nc 7\n",
       "",
       2,
       "standard input: line 3: no tab between the key and the record number; stopped there: "
       "nothing of the batch was applied (--atomic)",
       before},
      {{"add", "--batch", "-", "--atomic"},
       "a\t5\ntoolong\t6\n",
       "",
       2,
       "line 2: key \"toolong\" is 7 bytes, longer than the index's key length 4; stopped there: "
       "nothing of the batch was applied",
       before},
      {{"add", "--batch", "-", "--atomic"},
       "a\t5\nb\t99999999999\n",
       "",
       2,
       "line 2: record number \"99999999999\" is not a whole number",
       before},
      {{"add", "--batch", "-", "--atomic"},
       "a\t5\n" + std::string((size_t{1} << 20) + 1, 'x') + "\n",
       "",
       2,
       "line 2: longer than 1048576 bytes, which no entry needs; nothing of the batch was applied",
       before},
      {{"delete", "--batch", "-", "--atomic"},
       "old\t1\nmid\t2\n\\q\t3\n",
       "",
       2,
       "line 3: unknown escape",
       before},
      {{"delete", "--batch", "-", "--atomic"},
       "old\t1\nold\t1\n",
       "old \t1\tdeleted\nold \t1\tnot found\n",
       1,
       "",
       "mid\t2\n"},
      // Without --atomic the lines before a bad one took effect, in any group.
      {{"add", "--batch", "-", "--group", "2"},
       "a\t5\nb\t6\nc\t7\nd 8\ne\t9\n",
       "a   \t5\tadded\nb   \t6\tadded\nc   \t7\tadded\n",
       2,
       "line 4: no tab between the key and the record number; stopped there (the 3 lines before "
       "it took effect; --keep-going passes bad lines over)",
       "a\t5\nb\t6\nc\t7\nmid\t2\nold\t1\n"},
      {{"add", "--batch", "-", "--group", "2", "--group-ms", "0", "--keep-going"},
       "a\t5\nb\t\nc\t7\n",
       "a   \t5\tadded\nerror: line 2: record number \"\" is not a whole number from -2147483648 "
       "to 2147483647\nc   \t7\tadded\n",
       2,
       "1 of 3 lines were bad and passed over",
       "a\t5\nc\t7\nmid\t2\nold\t1\n"},
      {{"add", "--batch", "-", "--atomic", "--keep-going"},
       "a\t5\n",
       "",
       2,
       "add: --atomic applies nothing when a line is bad, so --keep-going does not go with it",
       before},
      {{"add", "--batch", "-", "--atomic", "--group", "5"},
       "a\t5\n",
       "",
       2,
       "--group and --group-ms set the groups of a batch without it",
       before},
      {{"add", "--batch", "-", "--group", "0"}, "a\t5\n", "", 2, "--group", before},
      {{"delete", "k", "1", "--atomic"}, "", "", 2, "belong to --batch", before},
      {{"add", "k", "1", "--group-ms", "5"}, "", "", 2, "belong to --batch", before},
  };
  for (const CommitCase& c : cases) {
    TempDir dir;
    const std::string index = dir.File("c.idx");
    ASSERT_EQ(Karvo({"create", index, "--key-length", "4", "--unique"}).exit, 0);
    ASSERT_EQ(Karvo({"add", index, "--batch", "-"}, WithInput("old\t1\nmid\t2\n")).exit, 0);
    std::vector<std::string> args{c.args[0], index};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    ExpectRun(Karvo(args, WithInput(c.input)), c.exit, c.out, c.errPart, shown);
    EXPECT_EQ(Karvo({"list", index, "--trim"}).out, c.after) << shown;
    EXPECT_EQ(Findings(index), "") << shown;
    // Nothing is left beside the index: no journal, no held results.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), {}), 1) << shown;
  }
}

// A change that fails part-way through a group (here: the index is full,
// its root in the last block a file can have, and the fifth line needs a
// split) leaves the same index and output as one change at a time: the
// lines before it, then it "failed". With --atomic none of them is applied.
TEST(CliBatch, FailureInAGroupEndsAsOneChangeAtATime) {
  const std::string lines = "b\t1\nd\t1\nf\t1\nh\t1\ne\t2\nx\t3\n";
  const std::string done = "b\t1\tadded\nd\t1\tadded\nf\t1\tadded\nh\t1\tadded\n";
  struct {
    std::vector<std::string> options;
    std::string out;
    std::string errPart;
    std::string after;
  } const cases[] = {
      {{},
       done + "e\t2\tfailed\n",
       ": adding the entry failed: the index is full",
       "b\t1\nd\t1\nf\t1\nh\t1\n"},
      {{"--group", "1"},
       done + "e\t2\tfailed\n",
       ": adding the entry failed: the index is full",
       "b\t1\nd\t1\nf\t1\nh\t1\n"},
      {{"--group", "3"},
       done + "e\t2\tfailed\n",
       ": adding the entry failed: the index is full",
       "b\t1\nd\t1\nf\t1\nh\t1\n"},
      {{"--atomic"},
       "",
       ": adding the entry of line 5 failed: the index is full (it holds the last block a file "
       "can have; entries deleted first make room); nothing of the batch was applied (--atomic)",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string index = dir.File("t.idx");
    ASSERT_EQ(Karvo({"create", index, "--key-length", "200"}).exit, 0);
    const std::string reason = testing::PlaceRootAtBlock(index, storage::kMaxBlockNumber - 1);
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::vector<std::string> args{"add", index, "--batch", "-", "--trim"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Karvo(args, WithInput(lines));
    const std::string shown = c.options.empty() ? "default groups" : c.options[0];
    EXPECT_EQ(r.exit, 2) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_NE(r.err.find(index + c.errPart), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(Karvo({"list", index, "--trim"}).out, c.after) << shown;
  }
}

// A batch whose input stops for a while (a pipe whose writer is slow) has
// the lines it got committed and printed before it waits for more.
TEST(CliBatch, LinesBeforeAStalledInputAreCommittedAndPrinted) {
  TempDir dir;
  const std::string index = dir.File("p.idx");
  ASSERT_EQ(Karvo({"create", index, "--key-length", "4"}).exit, 0);
  // The writer looks at the batch's output while it is stalled.
  const int rc =
      Shell("cd '" + dir.File("") + "' && (printf 'a\\t1\\nb\\t2\\n'; sleep 1; cp out.txt " +
            "seen.txt; printf 'c\\t3\\n') | '" + KarvoBinary() +
            "' add p.idx --batch - --trim > out.txt");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(dir.File("seen.txt")), "a\t1\tadded\nb\t2\tadded\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), "a\t1\tadded\nb\t2\tadded\nc\t3\tadded\n");
}

}  // namespace
}  // namespace karvo::cli_test
