// export and import: the escaped text format, bulk import against the
// library adding the same entries one by one, and the portable dump, also
// through the real db_load/db_dump and mdb_load/mdb_dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "cli_support.h"
#include "karvo.h"

namespace karvo::cli_test {
namespace {

using Entries = std::vector<std::pair<std::string, int32_t>>;

std::string Hex2(int b) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

// What export must write for a key byte, worked out here from the format's
// rules rather than taken from the tool.
std::string ExpectedEscape(int b) {
  if (b == '\t') return "\\t";
  if (b == '\n') return "\\n";
  if (b == '\\') return "\\\\";
  if (b >= 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
  return "\\x" + Hex2(b);
}

std::string Lines(const Entries& entries) {
  std::string text;
  for (const auto& [key, record] : entries) text += key + "\t" + std::to_string(record) + "\n";
  return text;
}

TEST(CliText, EveryByteButZeroRoundTrips) {
  TempDir dir;
  const std::string index = dir.File("bytes.idx");
  // One key per byte value, "<b>z", given raw where a line can hold it and
  // escaped (upper-case hex) where it cannot; record = the byte value.
  std::string input;
  std::string expected;
  for (int b = 1; b < 256; ++b) {
    const bool raw = b != '\t' && b != '\n' && b != '\\';
    input += (raw ? std::string(1, static_cast<char>(b)) : "\\x" + Hex2(b)) + "z\t" +
             std::to_string(b) + "\n";
    expected += ExpectedEscape(b) + "z\t" + std::to_string(b) + "\n";
  }
  // Upper-case hex digits read too.
  input += "\\xFFy\t256\n";
  expected += "\\xffy\t256\n";
  std::rotate(input.begin(), input.begin() + static_cast<long>(input.find('\n') + 1), input.end());

  RunResult r = Karvo({"import", index}, WithInput(input));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Findings(index), "");
  r = Karvo({"export", index});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Byte order is the order of the first bytes; \xff y sorts before \xff z.
  std::string sorted = expected;
  const std::string ffy = "\\xffy\t256\n";
  sorted.erase(sorted.find(ffy), ffy.size());
  sorted.insert(sorted.find("\\xffz"), ffy);
  EXPECT_EQ(r.out, sorted);

  // What export wrote reads back to the same index.
  const std::string again = dir.File("again.idx");
  ASSERT_EQ(Karvo({"import", again}, WithInput(r.out)).exit, 0);
  EXPECT_EQ(Karvo({"export", again}).out, sorted);
  // And a key argument takes the same escapes.
  EXPECT_EQ(Karvo({"find", index, "\\tz"}).out, "9\n");
  EXPECT_EQ(Karvo({"find", index, "\\x80z"}).out, "128\n");
  EXPECT_EQ(Karvo({"find", index, "\\\\z"}).out, "92\n");
}

// Unsorted entries with many repeated keys, from a fixed seed.
Entries Shuffled(int count, int keyLength, int distinctKeys, uint32_t seed) {
  std::mt19937 rng(seed);
  Entries entries;
  for (int i = 0; i < count; ++i) {
    const int k = static_cast<int>(rng() % static_cast<uint32_t>(distinctKeys));
    std::string key;
    if (keyLength <= 2) {
      static constexpr char kDigits[] =
          "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      key = {kDigits[k / 62 % 62], kDigits[k % 62]};
      key.resize(static_cast<size_t>(keyLength));
    } else {
      key = "key" + std::to_string(k * 7919 % 100000);
    }
    entries.emplace_back(key, static_cast<int32_t>(rng() % 2000000) - 1000000);
  }
  return entries;
}

struct ImportCase {
  int keyLength;  // 250: order 1; 200: order 2; 2: order 49
  int count;
  int distinctKeys;
  std::string fill;  // --fill percent
};

// The bulk-built index holds what adding the same lines one by one gives, in
// the same order, is sound, and then changes like any other index.
// --trim and --raw: keys without padding, bytes as they are; what they
// print reads back to the same index (given the key length, for --trim).
TEST(CliText, TrimAndRawPrintKeysForPipes) {
  TempDir dir;
  const std::string index = dir.File("u.idx");
  ASSERT_EQ(
      Karvo({"import", index, "--key-length", "8"},
            WithInput("\xc3\xa9tude\t1\nplain\t2\na\\tb\t3\nback\\\\\t4\nsp \t5\n\\x01c\t6\n"))
          .exit,
      0);
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{},
       "\\x01c      \t6\na\\tb     \t3\nback\\\\   \t4\nplain   \t2\nsp      \t5\n"
       "\\xc3\\xa9tude  \t1\n"},
      {{"--trim"}, "\\x01c\t6\na\\tb\t3\nback\\\\\t4\nplain\t2\nsp\t5\n\\xc3\\xa9tude\t1\n"},
      {{"--raw"},
       "\x01"
       "c      \t6\na\\tb     \t3\nback\\\\   \t4\nplain   \t2\nsp      \t5\n"
       "\xc3\xa9tude  \t1\n"},
      {{"--raw", "--trim"},
       "\x01"
       "c\t6\na\\tb\t3\nback\\\\\t4\nplain\t2\nsp\t5\n\xc3\xa9tude\t1\n"},
  };
  const std::string stored = Karvo({"export", index}).out;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& o : c.options) shown += o + " ";
    for (const char* sub : {"list", "export"}) {
      std::vector<std::string> args{sub, index};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const RunResult r = Karvo(args);
      EXPECT_EQ(r.exit, 0) << sub << " " << shown << r.err;
      EXPECT_EQ(r.out, c.out) << sub << " " << shown;
    }
    const std::string copy = dir.File("copy.idx");
    std::filesystem::remove(copy);
    ASSERT_EQ(Karvo({"import", copy, "--key-length", "8"}, WithInput(c.out)).exit, 0) << shown;
    EXPECT_EQ(Karvo({"export", copy}).out, stored) << shown;
  }
  EXPECT_EQ(Karvo({"export", index, "--format", "dump", "--raw"}).exit, 2);
}

TEST(CliImport, SameTraversalAsAddingOneByOne) {
  const std::vector<ImportCase> cases = {
      {250, 300, 120, "100"},  {250, 301, 301, "50"}, {200, 500, 150, "100"}, {200, 64, 10, "75"},
      {2, 12000, 3000, "100"}, {2, 3000, 40, "50"},   {2, 1, 1, "100"},       {200, 5, 3, "100"},
  };
  const uint32_t seed = 20260101;
  for (const ImportCase& c : cases) {
    SCOPED_TRACE("key length " + std::to_string(c.keyLength) + ", " + std::to_string(c.count) +
                 " entries, fill " + c.fill + ", seed " + std::to_string(seed));
    TempDir dir;
    const std::string bulk = dir.File("bulk.idx");
    const std::string model = dir.File("model.idx");
    const Entries entries = Shuffled(c.count, c.keyLength, c.distinctKeys, seed);
    RunResult r =
        Karvo({"import", bulk, "--key-length", std::to_string(c.keyLength), "--fill", c.fill},
              WithInput(Lines(entries)));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
    AddOneByOne(model, c.keyLength, false, entries);
    EXPECT_EQ(Findings(bulk), "");
    const std::string expected = Karvo({"export", model}).out;
    EXPECT_EQ(Karvo({"export", bulk}).out, expected);

    // The library goes on from the bulk-built tree: every third entry
    // deleted, then as many added again, on both files.
    for (const std::string& path : {bulk, model}) {
      ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
      for (size_t i = 0; i < entries.size(); i += 3)
        EXPECT_EQ(BTDELETEKEY(entries[i].first.c_str(), entries[i].second), KARVO_TRUE);
      for (size_t i = 0; i < entries.size(); i += 3)
        EXPECT_EQ(BTADDKEY(entries[i].first.c_str(), static_cast<int32_t>(i)), KARVO_TRUE);
      BTCLOSEINDEX();
      EXPECT_EQ(Findings(path), "") << path;
    }
    EXPECT_EQ(Karvo({"export", bulk}).out, Karvo({"export", model}).out);
  }
}

TEST(CliImport, UniqueKeysRefuseOrSkipRepeats) {
  TempDir dir;
  const Entries entries = Shuffled(400, 20, 100, 7);
  const std::string model = dir.File("model.idx");
  const int refused = AddOneByOne(model, 20, true, entries);
  ASSERT_GT(refused, 0);

  const std::string refusedIndex = dir.File("refused.idx");
  RunResult r =
      Karvo({"import", refusedIndex, "--key-length", "20", "--unique"}, WithInput(Lines(entries)));
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("hold the same key"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(refusedIndex));

  // --skip-duplicates keeps the first of each key, as the library does.
  const std::string bulk = dir.File("bulk.idx");
  r = Karvo({"import", bulk, "--key-length", "20", "--unique", "--skip-duplicates"},
            WithInput(Lines(entries)));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(refused) + " entries skipped"), std::string::npos) << r.out;
  EXPECT_EQ(Findings(bulk), "");
  EXPECT_EQ(Karvo({"export", bulk}).out, Karvo({"export", model}).out);
  // The header says unique: the library refuses a present key.
  r = Karvo({"add", bulk, entries[0].first, "1"});
  EXPECT_EQ(r.exit, 1);
}

TEST(CliImport, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  RunOptions options = WithInput(Lines(Shuffled(20000, 12, 20000, 3)));
  options.stderrTerminal = true;
  const RunResult r = Karvo({"import", dir.File("p.idx"), "--key-length", "12"}, options);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("sorting"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("building"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("100% 20000/20000"), std::string::npos) << r.err;
}

struct BadInput {
  std::vector<std::string> options;
  std::string input;
  std::string errPart;
};

TEST(CliImport, BadInputIsRefusedAndWritesNothing) {
  const std::vector<BadInput> cases = {
      {{}, "abc\t1\nabc 2\n", "line 2: no tab"},
      {{}, "abc\t1\nabd\tx\n", "line 2: record number \"x\""},
      {{}, "abc\t99999999999\n", "line 1: record number"},
      {{}, "a\\qc\t1\n", "line 1: unknown escape"},
      {{}, "a\\x0\t1\n", "line 1: \\x must be followed by two hex digits"},
      {{}, "ab\\x00\t1\n", "line 1: a key holds a zero byte"},
      {{}, "ab\\\t1\n", "line 1: a backslash ends the key"},
      {{"--key-length", "2"},
       "ab\t1\nabc\t2\n",
       "line 2: key is 3 bytes, longer than the key length 2"},
      {{}, "ab\t1\nabc\t2\n", "keys differ in length; give --key-length"},
      {{}, "", "no entries to take the key length from"},
      {{"--key-length", "502"}, "", "--key-length must be 0 to 501"},
      {{"--key-length", "3", "--fill", "40"}, "", "--fill must be 50 to 100"},
      {{"--unique"}, "ab\t1\ncd\t2\nab\t3\n", "lines 1 and 3 hold the same key \"ab\""},
      {{"--format", "csv"}, "", "--format"},
      {{"--skip-duplicates"}, "ab\t1\nab\t2\n", "--skip-duplicates needs unique keys"},
      {{"--format", "dump"},
       "VERSION=3\nHEADER=END\n 6162\nDATA=END\n",
       "the last key has no value"},
  };
  for (const BadInput& c : cases) {
    TempDir dir;
    const std::string index = dir.File("t.idx");
    std::vector<std::string> args{"import", index};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Karvo(args, WithInput(c.input));
    EXPECT_EQ(r.exit, 2) << c.errPart;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos)
        << "wanted: " << c.errPart << "\ngot: " << r.err;
    // Neither the index nor a temporary file is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(index).parent_path())) << c.errPart;
  }
}

TEST(CliImport, DestinationRules) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  EXPECT_EQ(Karvo({"import", index, dir.File("missing.tsv")}).exit, 2);
  WriteFile(dir.File("in.tsv"), "ab\t1\n");
  ASSERT_EQ(Karvo({"import", index, dir.File("in.tsv")}).exit, 0);
  RunResult r = Karvo({"import", index, dir.File("in.tsv")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  // --force replaces an index, never another file.
  WriteFile(dir.File("in.tsv"), "cd\t2\n");
  EXPECT_EQ(Karvo({"import", index, dir.File("in.tsv"), "--force"}).exit, 0);
  EXPECT_EQ(Karvo({"list", index}).out, "cd\t2\n");
  r = Karvo({"import", dir.File("in.tsv"), dir.File("in.tsv"), "--force"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("not an index file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir.File("in.tsv")), "cd\t2\n");
  // A destination name of up to 255 bytes, which BTCREATE takes too: the
  // temporary name must not be longer than a name may be.
  for (const size_t length : {246u, 251u, 255u}) {
    const std::string name = dir.File(std::string(length - 4, 'n') + ".idx");
    r = Karvo({"import", name, dir.File("in.tsv")});
    EXPECT_EQ(r.exit, 0) << length << r.err;
    r = Karvo({"import", name, dir.File("in.tsv"), "--force"});
    EXPECT_EQ(r.exit, 0) << length << r.err;
    EXPECT_EQ(Findings(name), "");
    std::filesystem::remove(name);
  }
  // An empty index counts its root leaf, as stat and check do.
  r = Karvo({"import", dir.File("empty.idx"), "--key-length", "3"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            dir.File("empty.idx") + ": 0 entries imported (key length 3), 1 node, height 1\n");
  EXPECT_EQ(Karvo({"check", dir.File("empty.idx")}).out,
            dir.File("empty.idx") + ": sound: 0 entries in 1 node, height 1\n");
  // A directory that is not there: the message names the index asked for.
  r = Karvo({"import", dir.File("none/t.idx"), dir.File("in.tsv")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(dir.File("none/t.idx") + ": cannot be created"), std::string::npos) << r.err;
}

// --append gives the index that adding the new lines one by one would give,
// through the library for a few lines and by a merged rebuild for many.
struct AppendCase {
  int existing;
  int added;
  bool unique;
  const char* path;  // what the tool reports: "through the library" or "by a rebuild"
};

TEST(CliImport, AppendIsAddingOneByOne) {
  const std::vector<AppendCase> cases = {
      {2000, 20, false, "through the library"}, {300, 300, false, "by a rebuild"},
      {0, 50, false, "by a rebuild"},           {2000, 20, true, "through the library"},
      {300, 300, true, "by a rebuild"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.existing) + " + " + std::to_string(c.added) +
                 (c.unique ? ", unique" : ""));
    TempDir dir;
    const Entries all = Shuffled(c.existing + c.added, 8, (c.existing + c.added) / 2 + 1, 11);
    const Entries first(all.begin(), all.begin() + c.existing);
    const Entries more(all.begin() + c.existing, all.end());
    const std::string model = dir.File("model.idx");
    AddOneByOne(model, 8, c.unique, all);
    const std::string index = dir.File("t.idx");
    std::vector<std::string> build{"import", index, "--key-length", "8"};
    if (c.unique) build.insert(build.end(), {"--unique", "--skip-duplicates"});
    ASSERT_EQ(Karvo(build, WithInput(Lines(first))).exit, 0);
    if (c.unique) {
      // A key present in the index, or twice in the input, is refused...
      const std::string before = ReadFile(index);
      const RunResult r = Karvo({"import", index, "--append"}, WithInput(Lines(more)));
      EXPECT_EQ(r.exit, 2);
      EXPECT_NE(r.err.find("unique keys (give --skip-duplicates"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(index), before);
    }
    // ... and skipped on request, as the library refuses it.
    std::vector<std::string> args{"import", index, "--append"};
    if (c.unique) args.push_back("--skip-duplicates");
    const RunResult r = Karvo(args, WithInput(Lines(more)));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(c.path), std::string::npos) << r.out;
    EXPECT_EQ(Findings(index), "");
    EXPECT_EQ(Karvo({"export", index}).out, Karvo({"export", model}).out);
  }
}

TEST(CliImport, AppendRefusals) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  EXPECT_NE(Karvo({"import", index, "--append"}, WithInput("ab\t1\n")).err.find("no such file"),
            std::string::npos);
  ASSERT_EQ(Karvo({"import", index}, WithInput("ab\t1\n")).exit, 0);
  const std::string before = ReadFile(index);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--force"}, "--force does not go with it"},
      {{"--key-length", "3"}, "differs from the index's key length 2"},
      {{"--unique"}, "the index allows repeated keys"},
      {{"--skip-duplicates"}, "--skip-duplicates needs unique keys"},
  };
  for (const auto& [options, errPart] : cases) {
    std::vector<std::string> args{"import", index, "--append"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = Karvo(args, WithInput("cd\t2\n"));
    EXPECT_EQ(r.exit, 2) << errPart;
    EXPECT_NE(r.err.find(errPart), std::string::npos) << r.err;
  }
  const RunResult r = Karvo({"import", index, "--append"}, WithInput("abc\t2\n"));
  EXPECT_NE(r.err.find("line 1: key is 3 bytes, longer than the key length 2"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(index), before);

  // A damaged index is not rebuilt: the entries the tree no longer reaches
  // would be lost.
  IndexLayout broken;
  broken.keyLength = 4;
  broken.nodes[2] = NodeImage{3, {EntryImage{"m", 1, 99}}};
  broken.nodes[3] = NodeImage{0, {EntryImage{"a", 2}, EntryImage{"b", 3}}};
  WriteFile(index, IndexBytes(broken));
  const RunResult damaged = Karvo({"import", index, "--append"}, WithInput("c\t4\n"));
  EXPECT_EQ(damaged.exit, 2);
  EXPECT_NE(damaged.err.find("the index is damaged"), std::string::npos) << damaged.err;
  EXPECT_EQ(ReadFile(index), IndexBytes(broken));
}

// --number-lines: plain lines, record = line number; --cut-long-keys cuts
// as BTADDKEY does and says how many.
TEST(CliImport, NumberedLinesAndCutKeys) {
  TempDir dir;
  const std::string index = dir.File("w.idx");
  const std::string words = "zebra\r\n\xc3\xa9tude\n\napple\nlonglonglong\nlongish\n";
  RunResult r = Karvo({"import", index, "--number-lines", "--key-length", "6"}, WithInput(words));
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("line 5: key is 12 bytes, longer than the key length 6"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(index));
  r = Karvo({"import", index, "--number-lines", "--key-length", "6", "--cut-long-keys"},
            WithInput(words));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("5 entries imported"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 keys cut to the key length 6"), std::string::npos) << r.out;
  EXPECT_EQ(Karvo({"list", index, "--raw"}).out,
            "apple \t4\nlongis\t6\nlonglo\t5\nzebra \t1\n\xc3\xa9tude\t2\n");
  // The same cut as the library makes.
  const std::string model = dir.File("model.idx");
  AddOneByOne(
      model, 6, false,
      {{"zebra", 1}, {"\xc3\xa9tude", 2}, {"apple", 4}, {"longlonglong", 5}, {"longish", 6}});
  EXPECT_EQ(Karvo({"export", index}).out, Karvo({"export", model}).out);
  // Keys and record numbers of KEY<TAB>RECORD lines are cut the same way.
  const std::string text = dir.File("t.idx");
  r = Karvo({"import", text, "--key-length", "2", "--cut-long-keys"}, WithInput("abc\t1\nde\t2\n"));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Karvo({"list", text}).out, "ab\t1\nde\t2\n");
  EXPECT_EQ(Karvo({"import", dir.File("d.idx"), "--number-lines", "--format", "dump"}).exit, 2);
}

// Import sorts in runs on disk when its input outgrows a table in memory
// (KARVO_RUN_BYTES makes the table small, so that a few thousand entries
// take hundreds of runs and merges in rounds): the index is the same, byte
// for byte, as the one sorted in memory, for each way of importing, and the
// directory holds nothing else afterwards, also when a duplicate refuses the
// input after the runs were written.
TEST(CliImport, RunsOnDiskBuildTheSameIndex) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // after "import INDEX INPUT"
    std::string input;
    std::string existing;  // entries imported first, for --append
    int exit = 0;
  };
  const std::string shuffled = Lines(Shuffled(6000, 12, 2500, 11));
  std::string sameLength;  // keys of one length: the key length comes from them
  for (int i = 0; i < 6000; ++i)
    sameLength += "k" + std::to_string(10000 + i * 7919 % 3001) + "\t" + std::to_string(i) + "\n";
  std::string numbered;
  for (int i = 0; i < 6000; ++i) numbered += "n" + std::to_string(i * 7919 % 3001) + "\n";
  std::string dump = "VERSION=3\nformat=print\ntype=btree\nduplicates=1\nHEADER=END\n";
  for (int i = 0; i < 3000; ++i)
    dump += " d" + std::to_string(i * 7919 % 1009) + "\n " + "\\01\\00\\00\\00\n";
  dump += "DATA=END\n";
  const std::vector<Case> cases = {
      {"repeated keys", {"--key-length", "12"}, shuffled, ""},
      {"key length from the keys", {}, sameLength, ""},
      {"unique, first of each kept",
       {"--key-length", "12", "--unique", "--skip-duplicates"},
       shuffled,
       ""},
      {"unique, a duplicate refuses", {"--key-length", "12", "--unique"}, shuffled, "", 2},
      {"numbered lines, fill 60",
       {"--number-lines", "--key-length", "8", "--fill", "60"},
       numbered,
       ""},
      {"a dump", {"--format", "dump", "--key-length", "6"}, dump, ""},
      {"appended by a rebuild", {"--append"}, shuffled, Lines(Shuffled(2000, 12, 2000, 12))},
      {"appended through the library",
       {"--append"},
       Lines(Shuffled(150, 12, 150, 13)),
       Lines(Shuffled(6000, 12, 6000, 14))},
      {"appended, unique, first kept",
       {"--append", "--skip-duplicates"},
       shuffled,
       Lines(Shuffled(2000, 12, 2000, 15))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("in.txt"), c.input);
    std::string bytes[2];
    for (const int runBytes : {0, 150}) {
      const std::string index = dir.File("t.idx");
      std::filesystem::remove(index);
      if (!c.existing.empty()) {
        std::vector<std::string> args{"import", index, "--key-length", "12"};
        if (c.name == std::string("appended, unique, first kept"))
          args.insert(args.end(), {"--unique", "--skip-duplicates"});
        ASSERT_EQ(Karvo(args, WithInput(c.existing)).exit, 0);
      }
      std::string command =
          (runBytes > 0 ? "KARVO_RUN_BYTES=" + std::to_string(runBytes) + " " : "") + "'" +
          KarvoBinary() + "' import '" + index + "' '" + dir.File("in.txt") + "'";
      for (const std::string& option : c.options) command += " " + option;
      EXPECT_EQ(Shell(command + " > /dev/null 2>&1"), c.exit) << command;
      std::filesystem::remove(dir.File("in.txt"));
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.File(""))) {
        (void)e;
        ++files;
      }
      EXPECT_EQ(files, std::filesystem::exists(index) ? 1u : 0u) << "a file was left behind";
      WriteFile(dir.File("in.txt"), c.input);
      if (std::filesystem::exists(index)) bytes[runBytes > 0] = ReadFile(index);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    if (c.exit == 0) {
      EXPECT_FALSE(bytes[0].empty());
      EXPECT_EQ(Findings(dir.File("t.idx")), "");
    }
  }
}

// An input that cannot fit one index file is refused while it is read: an
// endless one too, and one appended to an index that has too little room
// left. KARVO_MAX_BLOCKS lowers the largest block number, so that a few
// thousand lines fill the file: key length 501 at --fill 50 puts one entry
// in a node, and the leaves of 2000 entries already need 1000 blocks.
TEST(CliImport, InputThatCannotFitIsRefusedBeforeItEnds) {
  TempDir dir;
  const std::string index = dir.File("full.idx");
  const std::string err = dir.File("err.txt");
  const std::string karvo = "KARVO_MAX_BLOCKS=1000 '" + KarvoBinary() + "'";
  int exit = Shell("yes 'k\t1' | " + karvo + " import '" + index +
                   "' --key-length 501 --fill 50 2> '" + err + "'");
  EXPECT_EQ(exit, 2);
  std::string message = ReadFile(err);
  EXPECT_NE(message.find("karvo: standard input: line "), std::string::npos) << message;
  EXPECT_NE(message.find(": the index is full: one index file holds at most "), std::string::npos)
      << message;
  EXPECT_NE(message.find(" entries of key length 501 at --fill 50; nothing was imported"),
            std::string::npos)
      << message;
  EXPECT_FALSE(std::filesystem::exists(index));

  // A full file of 1000 blocks holds some 2000 entries (two to a node): 500
  // fit, 2500 more cannot follow them.
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "k" + std::to_string(10000 + i) + "\t1\n";
  WriteFile(dir.File("first.tsv"), lines.substr(0, size_t{500} * 9));
  WriteFile(dir.File("more.tsv"), lines.substr(size_t{500} * 9));
  ASSERT_EQ(Shell(karvo + " import '" + index + "' '" + dir.File("first.tsv") +
                  "' --key-length 501 > /dev/null"),
            0);
  const std::string before = ReadFile(index);
  exit = Shell(karvo + " import '" + index + "' '" + dir.File("more.tsv") + "' --append 2> '" +
               err + "'");
  EXPECT_EQ(exit, 2);
  message = ReadFile(err);
  EXPECT_NE(message.find("more.tsv: line "), std::string::npos) << message;
  EXPECT_NE(message.find(": the index is full: "), std::string::npos) << message;
  EXPECT_TRUE(ReadFile(index) == before) << "the index changed";
}

// A write that the system refuses (here: beyond the file size limit, with
// SIGXFSZ ignored so that the write fails instead of killing) names the
// index, and leaves nothing behind.
TEST(CliImport, FailedWriteNamesTheIndexAndLeavesNothing) {
  TempDir dir;
  const std::string index = dir.File("big.idx");
  WriteFile(dir.File("in.tsv"), Lines(Shuffled(20000, 12, 20000, 5)));
  const std::string binary = std::getenv("KARVO_CLI") != nullptr ? std::getenv("KARVO_CLI") : "";
  ASSERT_FALSE(binary.empty());
  const std::string err = dir.File("err.txt");
  const int exit = Shell("ulimit -f 100 && trap '' XFSZ && '" + binary + "' import '" + index +
                         "' '" + dir.File("in.tsv") + "' --key-length 12 2> '" + err + "'");
  EXPECT_EQ(exit, 2);
  const std::string message = ReadFile(err);
  EXPECT_NE(message.find("karvo: " + index + ": writing blocks"), std::string::npos) << message;
  std::filesystem::remove(err);
  std::filesystem::remove(dir.File("in.tsv"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File(""))) << "a file was left behind";
}

// ---- the portable dump ------------------------------------------------------

const char kMixed[] = "pear\t3\napple\t1\nfig\t2\napple\t7\nb\\x01c\t-5\nq\\\\\\t\t2147483647\n";

TEST(CliDump, ExportedDumpReadsBack) {
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(Karvo({"import", index, "--key-length", "6"}, WithInput(kMixed)).exit, 0);
  RunResult r = Karvo({"export", index, "--format", "dump"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "VERSION=3\nformat=bytevalue\ntype=btree\nduplicates=1\nHEADER=END\n"
                   " 6170706c6520\n 01000000\n 6170706c6520\n 07000000\n 620163202020\n fbffffff\n"
                   " 666967202020\n 02000000\n 706561722020\n 03000000\n 715c09202020\n ffffff7f\n"
                   "DATA=END\n");
  const std::string text = Karvo({"export", index}).out;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--printable"}, {"--dupsort"}, {"--key-length-line"}}) {
    std::vector<std::string> args{"export", index, "--format", "dump"};
    args.insert(args.end(), options.begin(), options.end());
    const std::string dump = Karvo(args).out;
    const std::string copy = dir.File("copy.idx");
    std::filesystem::remove(copy);
    r = Karvo({"import", copy, "--format", "dump"}, WithInput(dump));
    ASSERT_EQ(r.exit, 0) << r.err << dump;
    EXPECT_EQ(Karvo({"export", copy}).out, text) << dump;
    EXPECT_EQ(Findings(copy), "");
    // The same dump with CRLF line ends, as a copy from Windows has them.
    std::string crlf;
    for (const char c : dump) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::filesystem::remove(copy);
    r = Karvo({"import", copy, "--format", "dump"}, WithInput(crlf));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Karvo({"export", copy}).out, text);
  }
  EXPECT_NE(Karvo({"export", index, "--format", "dump", "--printable"})
                .out.find(" b\\01c   \n \\fb\\ff\\ff\\ff\n"),
            std::string::npos);
  EXPECT_EQ(Karvo({"export", index, "--printable"}).exit, 2);
}

TEST(CliDump, UniqueAndEmptyIndexesKeepTheirHeader) {
  TempDir dir;
  const std::string unique = dir.File("u.idx");
  ASSERT_EQ(Karvo({"import", unique, "--unique"}, WithInput("ab\t1\ncd\t2\n")).exit, 0);
  const std::string dump = Karvo({"export", unique, "--format", "dump"}).out;
  EXPECT_EQ(dump.find("duplicates"), std::string::npos) << dump;
  ASSERT_EQ(Karvo({"import", dir.File("u2.idx"), "--format", "dump"}, WithInput(dump)).exit, 0);
  EXPECT_EQ(Karvo({"add", dir.File("u2.idx"), "ab", "5"}).exit, 1);  // unique again

  const std::string empty = dir.File("e.idx");
  ASSERT_EQ(Karvo({"create", empty, "--key-length", "9"}).exit, 0);
  const std::string emptyDump =
      Karvo({"export", empty, "--format", "dump", "--key-length-line"}).out;
  EXPECT_EQ(emptyDump, "VERSION=3\nformat=bytevalue\ntype=btree\nduplicates=1\nkarvo_key_length=9\n"
                       "HEADER=END\nDATA=END\n");
  ASSERT_EQ(Karvo({"import", dir.File("e2.idx"), "--format", "dump"}, WithInput(emptyDump)).exit,
            0);
  EXPECT_EQ(ReadFile(dir.File("e2.idx")), ReadFile(empty));
}

TEST(CliDump, BadDumpsAreRefused) {
  const std::string head = "VERSION=3\nformat=bytevalue\ntype=btree\nHEADER=END\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"format=bytevalue\nHEADER=END\nDATA=END\n", "no VERSION=3 line"},
      {"VERSION=2\nHEADER=END\nDATA=END\n", "line 1: dump VERSION 2 is not 3"},
      {"VERSION=3\ntype=recno\nHEADER=END\nDATA=END\n", "line 2: type recno has no keys"},
      {"VERSION=3\nformat=binary\nHEADER=END\n", "line 2: format must be bytevalue or print"},
      {"VERSION=3\nformat=print\n", "ends before HEADER=END"},
      {"VERSION=3\nsomething\n", "line 2: expected NAME=VALUE"},
      {head + " 6162\n", "ends before DATA=END"},
      {head + " 6162\n 010000\nDATA=END\n", "line 6: value is 3 bytes"},
      {head + " 61g2\n 01000000\nDATA=END\n", "line 5: not a hex digit"},
      {head + " 616\n 01000000\nDATA=END\n", "line 5: odd number of hex digits"},
      {head + "6162\n 01000000\nDATA=END\n", "line 5: a data line must begin with a blank"},
      {head + " 6100\n 01000000\nDATA=END\n", "line 5: a key holds a zero byte"},
      {head + " 6162\n 01000000\n 6162\n 02000000\nDATA=END\n", "hold the same key"},
      {head + "DATA=END\n" + head + "DATA=END\n", "more than one database"},
      {"VERSION=3\nformat=print\nHEADER=END\n a\\1\n 01000000\nDATA=END\n", "line 4: a backslash"},
  };
  for (const auto& [dump, errPart] : cases) {
    TempDir dir;
    const RunResult r = Karvo(
        {"import", dir.File("t.idx"), "--format", "dump", "--key-length", "4"}, WithInput(dump));
    EXPECT_EQ(r.exit, 2) << dump;
    EXPECT_NE(r.err.find(errPart), std::string::npos)
        << "wanted: " << errPart << "\ngot: " << r.err;
  }
}

// The real tools of Berkeley DB and LMDB read the dump and write one that
// reads back. scripts/install-deps.sh installs them.
void RequireTools(const std::vector<std::string>& tools) {
  for (const std::string& tool : tools)
    ASSERT_TRUE(OnPath(tool)) << tool << " is not installed; run scripts/install-deps.sh";
}

TEST(CliDump, BerkeleyDbLoadsAndDumpsItBack) {
  RequireTools({"db_load", "db_dump"});
  for (const bool unique : {false, true}) {
    TempDir dir;
    const std::string index = dir.File("t.idx");
    std::vector<std::string> args{"import", index, "--key-length", "6"};
    if (unique) args.push_back("--unique");
    ASSERT_EQ(Karvo(args, WithInput(unique ? "pear\t3\napple\t1\nb\\x01c\t-5\n" : kMixed)).exit, 0);
    const std::string text = Karvo({"export", index}).out;
    WriteFile(dir.File("out.dump"), Karvo({"export", index, "--format", "dump"}).out);
    ASSERT_EQ(Shell("db_load -f '" + dir.File("out.dump") + "' '" + dir.File("t.db") + "'"), 0);
    for (const char* dumpFlags : {"", "-p"}) {
      ASSERT_EQ(Shell(std::string("db_dump ") + dumpFlags + " -f '" + dir.File("back.dump") +
                      "' '" + dir.File("t.db") + "'"),
                0);
      const std::string back = dir.File("back.idx");
      std::filesystem::remove(back);
      const RunResult r = Karvo({"import", back, dir.File("back.dump"), "--format", "dump"});
      ASSERT_EQ(r.exit, 0) << r.err << ReadFile(dir.File("back.dump"));
      EXPECT_EQ(Karvo({"export", back}).out, text) << dumpFlags;
      EXPECT_EQ(Karvo({"add", back, "pear", "9"}).exit, unique ? 1 : 0);
    }
  }
}

TEST(CliDump, LmdbLoadsAndDumpsItBack) {
  RequireTools({"mdb_load", "mdb_dump"});
  TempDir dir;
  const std::string index = dir.File("t.idx");
  ASSERT_EQ(
      Karvo({"import", index, "--key-length", "6"}, WithInput(std::string(kMixed) + "apple\t256\n"))
          .exit,
      0);
  // LMDB keeps equal keys only as sorted duplicates, ordered by their bytes:
  // the record numbers' little-endian bytes.
  WriteFile(dir.File("out.dump"), Karvo({"export", index, "--format", "dump", "--dupsort"}).out);
  ASSERT_EQ(Shell("mdb_load -n -f '" + dir.File("out.dump") + "' '" + dir.File("t.mdb") + "'"), 0);
  ASSERT_EQ(Shell("mdb_dump -n -f '" + dir.File("back.dump") + "' '" + dir.File("t.mdb") + "'"), 0);
  const std::string back = dir.File("back.idx");
  const RunResult r = Karvo({"import", back, dir.File("back.dump"), "--format", "dump"});
  ASSERT_EQ(r.exit, 0) << r.err << ReadFile(dir.File("back.dump"));
  EXPECT_EQ(r.err, "");  // mdb_dump's mapsize and maxreaders are known keywords
  EXPECT_EQ(Karvo({"export", back}).out, "apple \t256\napple \t1\napple \t7\nb\\x01c   \t-5\nfig   "
                                         "\t2\npear  \t3\nq\\\\\\t   \t2147483647\n");
  EXPECT_EQ(Findings(back), "");
}

// Past LMDB's default map of 1 MiB mdb_load stops with MDB_MAP_FULL; the
// pipe in docs/cli.md gives the dump a mapsize= line from the index's size,
// and the whole index goes in and comes back.
TEST(CliDump, LmdbTakesALargeIndexWithTheMapSizeLine) {
  RequireTools({"mdb_load", "mdb_dump"});
  TempDir dir;
  const std::string index = dir.File("words.idx");
  std::string lines;
  for (int i = 0; i < 60000; ++i)
    lines += "w" + std::to_string(i * 7919 % 1000003 + 1000000) + "\t" + std::to_string(i) + "\n";
  ASSERT_EQ(Karvo({"import", index, "--key-length", "16"}, WithInput(lines)).exit, 0);
  const std::string mdb = dir.File("words.mdb");
  ASSERT_EQ(Shell("'" + KarvoBinary() + "' export '" + index +
                  "' --format dump --dupsort | sed \"1a mapsize=$(( $(stat -c %s '" + index +
                  "') * 4 + 1048576 ))\" | mdb_load -n '" + mdb + "'"),
            0);
  ASSERT_EQ(Shell("mdb_dump -n -f '" + dir.File("back.dump") + "' '" + mdb + "'"), 0);
  const std::string back = dir.File("back.idx");
  ASSERT_EQ(Karvo({"import", back, dir.File("back.dump"), "--format", "dump"}).exit, 0);
  EXPECT_EQ(Karvo({"export", back}).out, Karvo({"export", index}).out);
}

}  // namespace
}  // namespace karvo::cli_test
