// check and repair on small broken index files, written byte by byte: check
// names each kind of damage and exits 1; repair recovers every entry still
// reachable into a sound new index and never changes the damaged file. Also
// what the other subcommands do with such files and with files another
// process holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "cli_support.h"
#include "platform/file.h"

namespace karvo::cli_test {
namespace {

constexpr int kKeyLength = 200;  // order 2: nodes other than the root hold 2 to 4

// Root 2 over leaves 3 (A B C) and 4 (N O P); record = letter - '@'.
EntryImage E(char key, int32_t child = 0) {
  return EntryImage{std::string(1, key), key - '@', child};
}
IndexLayout Sound() {
  IndexLayout s;
  s.keyLength = kKeyLength;
  s.rootNode = 2;
  s.nodes[2] = NodeImage{3, {E('M', 4)}};
  s.nodes[3] = NodeImage{0, {E('A'), E('B'), E('C')}};
  s.nodes[4] = NodeImage{0, {E('N'), E('O'), E('P')}};
  return s;
}

// The export lines of the entries with these keys, in this order.
std::string Listing(const std::string& keys) {
  std::string text;
  for (const char k : keys)
    text += Fit(std::string(1, k), kKeyLength) + "\t" + std::to_string(k - '@') + "\n";
  return text;
}

struct DamageCase {
  const char* name;
  std::function<void(IndexLayout&)> breakLayout;
  std::function<void(std::string&)> breakBytes;  // applied after the image is written
  std::string finding;    // a part of one line check prints; empty: the file is sound
  std::string recovered;  // keys repair recovers, in key order
  std::string scanned;    // with --scan
  std::vector<std::string> repairOptions = {};
  // Entries the file held that repair does not recover, without and with
  // --scan: the header's count, or the count the scan finds, less those
  // written.
  int lost = 0;
  int lostScanned = 0;
};

const std::vector<DamageCase>& Cases() {
  static const std::vector<DamageCase> cases = {
      {"sound", {}, {}, "", "ABCMNOP", "ABCMNOP"},
      {"child outside the file",
       [](IndexLayout& s) { s.nodes[2].entries[0].child = 99; },
       {},
       "names block 99",
       "ABCM",
       "ABCMNOP",
       {},
       3,
       0},
      {"child naming its own node",
       [](IndexLayout& s) { s.nodes[2].entries[0].child = 2; },
       {},
       "block 2 child 1 names block 2",
       "ABCM",
       "ABCMNOP",
       {},
       3,
       0},
      {"subtree shared by two children",
       [](IndexLayout& s) { s.nodes[2].entries[0].child = 3; },
       {},
       "names block 3",
       "ABCM",
       "ABCMNOP",
       {},
       3,
       0},
      {"zero child in an inner node",
       [](IndexLayout& s) { s.nodes[2].entries[0].child = 0; },
       {},
       "is 0 in an inner node",
       "ABCM",
       "ABCMNOP",
       {},
       3,
       0},
      {"count above 2 x order",
       {},
       [](std::string& b) { b[size_t{2} * 1024] = static_cast<char>(200); },
       "count 200 exceeds 2 x order (4)",
       "MNOP",
       "MNOP",
       {},
       3,
       3},
      {"keys out of order in a leaf",
       [](IndexLayout& s) {
         s.nodes[3].entries = {E('A'), E('C'), E('B')};
       },
       {},
       "key is smaller than the key of entry 2",
       "ABCMNOP",
       "ABCMNOP"},
      {"leaf keys below its separator",
       [](IndexLayout& s) {
         s.nodes[4].entries = {E('D'), E('E'), E('F')};
       },
       {},
       "key is smaller than the key of",
       "ABCDEFM",
       "ABCDEFM"},
      {"leaf below the order",
       [](IndexLayout& s) { s.nodes[3].entries = {E('A')}; },
       {},
       "holds 1 entries, fewer than the order 2",
       "AMNOP",
       "AMNOP"},
      {"free chain loops",
       [](IndexLayout& s) {
         s.freeLinks[5] = 5;
         s.freeListHead = 5;
       },
       {},
       "free chain loops",
       "ABCMNOP",
       "ABCMNOP"},
      {"free block in the tree",
       [](IndexLayout& s) { s.freeListHead = 4; },
       {},
       "is also in the tree",
       "ABCMNOP",
       "ABCMNOP"},
      {"keyCount wrong",
       [](IndexLayout& s) { s.keyCount = 9; },
       {},
       "keyCount is 9",
       "ABCMNOP",
       "ABCMNOP",
       {},
       2,
       0},
      {"lost leaf",
       [](IndexLayout& s) {
         s.nodes[5] = NodeImage{0, {E('X'), E('Y')}};
         s.nodesInUse = 3;
         s.keyCount = 7;
       },
       {},
       "lost",
       "ABCMNOP",
       "ABCMNOPXY"},
      {"file not whole blocks",
       {},
       [](std::string& b) { b += std::string(100, 'x'); },
       "not a whole number of 1024-byte blocks",
       "ABCMNOP",
       "ABCMNOP"},
      {"signature damaged",
       {},
       [](std::string& b) { b[26] = 'X'; },
       "header: signature",
       "ABCMNOP",
       "ABCMNOP",
       {"--key-length", "200"}},
  };
  return cases;
}

std::string Image(const DamageCase& c) {
  IndexLayout layout = Sound();
  if (c.breakLayout) c.breakLayout(layout);
  std::string bytes = IndexBytes(layout);
  if (c.breakBytes) c.breakBytes(bytes);
  return bytes;
}

TEST(CliCheck, NamesEachKindOfDamage) {
  for (const DamageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string index = dir.File("broken.idx");
    WriteFile(index, Image(c));
    const RunResult r = Karvo({"check", index});
    EXPECT_EQ(r.err, "");
    if (c.finding.empty()) {
      EXPECT_EQ(r.exit, 0);
      EXPECT_EQ(r.out, index + ": sound: 7 entries in 3 nodes, height 2\n");
      continue;
    }
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" found\n"), std::string::npos) << r.out;
  }
}

TEST(CliRepair, RecoversEveryReachableEntryAndLeavesTheFile) {
  for (const DamageCase& c : Cases()) {
    for (const bool scan : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (scan ? ", --scan" : ""));
      TempDir dir;
      const std::string index = dir.File("broken.idx");
      const std::string fixed = dir.File("fixed.idx");
      const std::string image = Image(c);
      WriteFile(index, image);
      std::vector<std::string> args{"repair", index, "--output", fixed};
      args.insert(args.end(), c.repairOptions.begin(), c.repairOptions.end());
      if (scan) args.push_back("--scan");
      const RunResult r = Karvo(args);
      const int lost = scan ? c.lostScanned : c.lost;
      ASSERT_EQ(r.exit, lost > 0 ? 1 : 0) << r.err;
      const std::string& keys = scan ? c.scanned : c.recovered;
      if (lost > 0)
        EXPECT_NE(r.err.find(std::to_string(lost) + (lost == 1 ? " entry" : " entries") +
                             " of the " + std::to_string(keys.size() + static_cast<size_t>(lost)) +
                             " it held not recovered"),
                  std::string::npos)
            << r.err;
      else
        EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("recovered " + std::to_string(keys.size()) + " entries"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ReadFile(index), image);
      EXPECT_EQ(Findings(fixed), "");
      EXPECT_EQ(Karvo({"export", fixed}).out, Listing(keys));
    }
  }
}

TEST(CliRepair, RefusalsAndWhatItReportsSkipped) {
  TempDir dir;
  const std::string index = dir.File("broken.idx");
  IndexLayout layout = Sound();
  layout.nodes[2].entries[0].child = 99;
  WriteFile(index, IndexBytes(layout));
  RunResult r = Karvo({"repair", index, "--output", dir.File("fixed.idx")});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.out.find("skipped: block 2 child 1 names block 99, outside the node blocks"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--scan also salvages"), std::string::npos) << r.out;

  r = Karvo({"repair", index, "--output", dir.File("fixed.idx")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  r = Karvo({"repair", index, "--output", index});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("is the damaged file itself"), std::string::npos) << r.err;

  std::string bytes = IndexBytes(Sound());
  bytes[26] = 'X';
  WriteFile(index, bytes);
  r = Karvo({"repair", index, "--output", dir.File("other.idx")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("give --key-length to salvage it anyway"), std::string::npos) << r.err;
  WriteFile(index, "short");
  r = Karvo({"repair", index, "--output", dir.File("other.idx")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("has no whole header block"), std::string::npos) << r.err;
  EXPECT_EQ(Karvo({"repair", dir.File("none.idx"), "--output", dir.File("other.idx")}).exit, 2);
}

// Blocks the walk skips under a header whose count cannot be believed (its
// signature is broken, so only --key-length reads it): entries were lost,
// how many is not known, and the exit status says so, with or without --scan.
TEST(CliRepair, LossThatCannotBeCountedExitsOne) {
  TempDir dir;
  const std::string index = dir.File("broken.idx");
  IndexLayout layout = Sound();
  layout.nodes[2].entries[0].child = 99;
  std::string bytes = IndexBytes(layout);
  bytes[26] = 'X';
  WriteFile(index, bytes);
  for (const bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "--scan" : "plain");
    const std::string fixed = dir.File(scan ? "scanned.idx" : "plain.idx");
    std::vector<std::string> args{"repair", index, "--output", fixed, "--key-length", "200"};
    if (scan) args.push_back("--scan");
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "karvo: " + index +
                         ": entries were lost: 1 block could not be read, and the header's count "
                         "cannot be believed, so how many is not known\n");
    EXPECT_EQ(Findings(fixed), "");
  }
}

// The export lines of the entries of block b of an index of key length kl.
std::vector<std::string> BlockLines(const std::string& bytes, int32_t b, int kl) {
  std::vector<std::string> lines;
  const size_t base = static_cast<size_t>(b - 1) * 1024;
  for (int i = 1; i <= static_cast<uint8_t>(bytes[base]); ++i) {
    const size_t at = base + EntryOffset(kl, i);
    lines.push_back(bytes.substr(at, static_cast<size_t>(kl)) + "\t" +
                    std::to_string(I32At(bytes, at + static_cast<size_t>(kl))));
  }
  return lines;
}

// A unique index whose damage left a key twice (here: a leaf copied over
// the second leaf's place): the new index holds it once, and the exit
// status says that fewer entries were written than recovered.
TEST(CliRepair, UniqueKeyFoundTwiceIsWrittenOnceAndExitsOne) {
  TempDir dir;
  IndexLayout layout = Sound();
  layout.uniqueKeys = 1;
  layout.nodes[4] = NodeImage{0, {E('A'), E('N'), E('O')}};  // A again, below M: out of order too
  const std::string index = dir.File("broken.idx");
  WriteFile(index, IndexBytes(layout));
  const std::string fixed = dir.File("fixed.idx");
  const RunResult r = Karvo({"repair", index, "--output", fixed});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("recovered 6 entries"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dropped 1 entry whose key another recovered entry already had"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "karvo: " + fixed +
                       ": 1 entry of the 7 recovered not written: a unique index "
                       "holds one entry per key\n");
  EXPECT_EQ(Findings(fixed), "");
  EXPECT_EQ(Karvo({"export", fixed}).out, Listing("ABCMNO"));
}

// A deep tree with a root child sent outside the file and one leaf's count
// smashed: --scan recovers every entry outside the smashed leaf, from the
// leaves and the inner nodes the tree no longer reaches. A stale copy of a
// leaf adds nothing, and a block on the free chain is not taken.
TEST(CliRepair, ScanRecoversEveryEntryOutsideTheSmashedLeaf) {
  TempDir dir;
  const std::string sound = dir.File("sound.idx");
  std::string lines;
  for (int i = 0; i < 400; ++i)
    lines += "w" + std::to_string(i * 7919 % 1000) + "\t" + std::to_string(i) + "\n";
  ASSERT_EQ(Karvo({"import", sound, "--key-length", "200", "--fill", "75"}, WithInput(lines)).exit,
            0);
  std::string bytes = ReadFile(sound);
  const int32_t blocks = static_cast<int32_t>(bytes.size() / 1024);
  const int32_t root = I32At(bytes, 8);
  // The first leaf in block order (the bulk build writes the leaves first).
  const int32_t leaf = 2;
  ASSERT_EQ(I32At(bytes, static_cast<size_t>(leaf - 1) * 1024 + ChildOffset(200, 0)), 0);
  const std::vector<std::string> lost = BlockLines(bytes, leaf, 200);
  std::string expected;
  for (const std::string& line : [&] {
         std::vector<std::string> all;
         std::string text = Karvo({"export", sound}).out;
         for (size_t at = 0; at < text.size();) {
           const size_t end = text.find('\n', at);
           all.push_back(text.substr(at, end - at));
           at = end + 1;
         }
         return all;
       }()) {
    if (std::find(lost.begin(), lost.end(), line) == lost.end()) expected += line + "\n";
  }
  // A copy of a leaf, as a split can leave one, and a free block holding
  // entries that were deleted.
  const std::string copied = bytes.substr(size_t{3} * 1024, 1024);  // block 4
  ASSERT_EQ(I32At(copied, ChildOffset(200, 0)), 0) << "block 4 is not a leaf";
  std::string freed = bytes.substr(static_cast<size_t>(leaf) * 1024, 1024);  // block leaf + 1
  PutI32(freed, EntryOffset(200, 1) + 200, 777777);
  PutI32(freed, ChildOffset(200, 0), 0);
  bytes += copied + freed;
  PutI32(bytes, 16, blocks + 2);  // freeListHead
  PutI32(bytes, static_cast<size_t>(root - 1) * 1024 + ChildOffset(200, 1), 99999);
  bytes[static_cast<size_t>(leaf - 1) * 1024] = static_cast<char>(255);
  const std::string index = dir.File("broken.idx");
  const std::string fixed = dir.File("fixed.idx");
  WriteFile(index, bytes);

  const RunResult r = Karvo({"repair", index, "--output", fixed, "--scan"});
  // The smashed leaf's entries are gone, and the header's count says how many.
  ASSERT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find(std::to_string(lost.size()) + " entries of the 400 it held not recovered"),
            std::string::npos)
      << r.err;
  const size_t recovered = 400 - lost.size();
  EXPECT_NE(r.out.find("recovered " + std::to_string(recovered) + " entries"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" inner nodes outside it"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("less " + std::to_string(BlockLines(bytes, blocks + 1, 200).size()) +
                       " copies of entries recovered already"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("scan: block "), std::string::npos) << r.out;
  EXPECT_EQ(Findings(fixed), "");
  EXPECT_EQ(Karvo({"export", fixed}).out, expected);
  EXPECT_EQ(Karvo({"export", fixed}).out.find("777777"), std::string::npos);
}

// The library serves a header order other than the one it gives new files
// as long as the nodes fit a block; repair reads the nodes with it, with or
// without --key-length and --scan, and loses nothing.
TEST(CliRepair, UsesTheHeadersOrderWhereItFits) {
  struct Case {
    int keyLength;
    int order;    // in the header; above the rule's order 49 for these lengths
    int entries;  // in the root leaf: more than the rule's 2 x 49
  };
  for (const Case& c : {Case{1, 56, 100}, Case{0, 63, 120}}) {
    IndexLayout layout;
    layout.keyLength = static_cast<int16_t>(c.keyLength);
    for (int i = 0; i < c.entries; ++i)
      layout.nodes[2].entries.push_back(
          EntryImage{std::string(c.keyLength, static_cast<char>('a' + i % 26)), i});
    std::sort(layout.nodes[2].entries.begin(), layout.nodes[2].entries.end(),
              [](const EntryImage& a, const EntryImage& b) { return a.key < b.key; });
    std::string bytes = IndexBytes(layout);
    bytes[0] = static_cast<char>(c.order);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--key-length", std::to_string(c.keyLength)}, {"--scan"}}) {
      SCOPED_TRACE("key length " + std::to_string(c.keyLength) + ", " +
                   (options.empty() ? std::string("no options") : options[0]));
      TempDir dir;
      const std::string index = dir.File("wide.idx");
      const std::string fixed = dir.File("fixed.idx");
      WriteFile(index, bytes);
      std::vector<std::string> args{"repair", index, "--output", fixed};
      args.insert(args.end(), options.begin(), options.end());
      const RunResult r = Karvo(args);
      ASSERT_EQ(r.exit, 0) << r.err;
      EXPECT_NE(r.out.find("recovered " + std::to_string(c.entries) + " entries"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(Findings(fixed), "");
      EXPECT_EQ(Karvo({"export", fixed}).out, Karvo({"export", index}).out);
    }
  }
}

// What the subcommands that read through the tree do when they meet damage:
// stop with exit 2 and a message, after what they could print.
TEST(CliDamage, ReadersStopAtDamage) {
  TempDir dir;
  const std::string index = dir.File("broken.idx");
  IndexLayout layout = Sound();
  layout.nodes[2].entries[0].child = 99;
  WriteFile(index, IndexBytes(layout));
  const std::string image = ReadFile(index);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {{"export", index}, Listing("ABCM"), "the export stopped after 4 entries"},
      {{"list", index}, Listing("ABCM"), "the index is damaged"},
      {{"find", index, "N"}, "", "searching failed"},
      {{"add", index, "Q", "1"}, "", "adding the entry failed"},
      {{"stat", index}, "", ""},
  };
  for (const Case& c : cases) {
    const RunResult r = Karvo(c.args);
    if (c.errPart.empty()) {
      EXPECT_EQ(r.exit, 0) << c.args[0] << r.err;  // stat reports, check lists
      EXPECT_NE(r.out.find("run karvo check"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit, 2) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.args[0] << ": " << r.err;
  }
  EXPECT_EQ(ReadFile(index), image);

  // Files that are no index at all.
  WriteFile(dir.File("text.idx"), std::string(2048, 'x'));
  WriteFile(dir.File("short.idx"), "x");
  for (const char* sub : {"list", "export", "stat", "find", "inspect"}) {
    for (const char* file : {"text.idx", "short.idx"}) {
      std::vector<std::string> args{sub, dir.File(file)};
      if (std::string(sub) == "find") args.push_back("k");
      const RunResult r = Karvo(args);
      if (std::string(sub) == "inspect" && std::string(file) == "text.idx") {
        // inspect shows the header whatever it holds
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("not accepted: not an index file"), std::string::npos) << r.out;
        continue;
      }
      EXPECT_EQ(r.exit, 2) << sub << " " << file;
      EXPECT_NE(r.err.find(dir.File(file)), std::string::npos) << r.err;
    }
  }
}

// A file that another process holds open to change it is refused by every
// subcommand, with the reason; --no-lock, which older versions took to read
// it anyway, is accepted and changes nothing.
TEST(CliLock, HeldFileIsRefusedByEverySubcommand) {
  TempDir dir;
  const std::string index = dir.File("held.idx");
  WriteFile(index, IndexBytes(Sound()));
  WriteFile(dir.File("in.tsv"), "A\t1\n");
  platform::File held;
  ASSERT_EQ(platform::FileOpen(index.c_str(), held), platform::FileStatus::kOk);
  struct Case {
    std::vector<std::string> args;
    bool reads;  // only reads: takes --no-lock, and names the holder a writer
  };
  const std::vector<Case> cases = {
      {{"add", index, "Q", "1"}, false},
      {{"delete", index, "A", "1"}, false},
      {{"create", index, "--key-length", "4", "--force"}, false},
      {{"import", index, dir.File("in.tsv"), "--force"}, false},
      {{"import", index, dir.File("in.tsv"), "--append"}, false},
      {{"find", index, "A"}, true},
      {{"list", index}, true},
      {{"export", index}, true},
      {{"stat", index}, true},
      {{"check", index}, true},
      {{"inspect", index, "--block", "2"}, true},
      {{"repair", index, "--output", dir.File("copy.idx")}, true},
  };
  for (const Case& c : cases) {
    for (const bool noLock : {false, true}) {
      if (noLock && !c.reads) continue;
      std::vector<std::string> args = c.args;
      if (noLock) args.push_back("--no-lock");
      const RunResult r = Karvo(args);
      EXPECT_EQ(r.exit, 2) << args[0] << (noLock ? " --no-lock" : "");
      EXPECT_EQ(r.out, "") << args[0];
      const std::string reason = c.reads
                                     ? index + ": another process holds the index open to change it"
                                     : index + ": another process holds the index open";
      EXPECT_NE(r.err.find(reason), std::string::npos) << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find("--wait MS waits for it"), std::string::npos)
          << args[0] << ": " << r.err;
    }
  }
  platform::FileClose(held);
  EXPECT_EQ(ReadFile(index), IndexBytes(Sound()));
  EXPECT_FALSE(std::filesystem::exists(dir.File("copy.idx")));
  // Let go, the same commands work; --no-lock still parses.
  EXPECT_EQ(Karvo({"export", index, "--no-lock"}).out, Listing("ABCMNOP"));
}

// Single bytes of a sound three-level index set to random values: whatever
// the damage, every reading subcommand ends with one of its exit codes, and
// repair always writes a sound index. The seed is printed; KARVO_CLI_SEED
// replays a run.
TEST(CliDamage, RandomBytesNeverCrashAReader) {
  const char* seedText = std::getenv("KARVO_CLI_SEED");
  const uint32_t seed = seedText != nullptr
                            ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                            : std::random_device{}();
  SCOPED_TRACE("KARVO_CLI_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  const std::string sound = dir.File("sound.idx");
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += "k" + std::to_string(i * 37 % 100) + "\t" + std::to_string(i) + "\n";
  // Key length 250, order 1: a deep tree in a few blocks.
  ASSERT_EQ(Karvo({"import", sound, "--key-length", "250", "--fill", "75"}, WithInput(lines)).exit,
            0);
  const std::string image = ReadFile(sound);
  const std::string index = dir.File("broken.idx");
  const std::string fixed = dir.File("fixed.idx");
  for (int round = 0; round < 40; ++round) {
    std::string bytes = image;
    // Mostly the bytes that matter: counts, child numbers and the header.
    const size_t block = rng() % (bytes.size() / 1024);
    const size_t offsets[] = {0, 1, 2, 3, 4, 8, 9, 12, 16, 22, 255, 258, 259, 513, 514};
    const size_t at =
        block * 1024 + (rng() % 4 == 0 ? rng() % 1024 : offsets[rng() % std::size(offsets)]);
    bytes[at] = static_cast<char>(rng() % 256);
    WriteFile(index, bytes);
    SCOPED_TRACE("byte " + std::to_string(at) + " = " +
                 std::to_string(static_cast<uint8_t>(bytes[at])));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"check", index},
                                                 {"stat", index},
                                                 {"export", index},
                                                 {"list", index},
                                                 {"inspect", index},
                                                 {"find", index, "k50"}}) {
      const RunResult r = Karvo(args);
      EXPECT_LE(r.exit, 2) << args[0] << ": " << r.err;
    }
    std::filesystem::remove(fixed);
    const RunResult r =
        Karvo({"repair", index, "--output", fixed, "--scan", "--key-length", "250"});
    // 1 when the damage cost entries.
    ASSERT_LE(r.exit, 1) << r.err;
    EXPECT_EQ(Findings(fixed), "");
    EXPECT_EQ(ReadFile(index), bytes);
  }
}

}  // namespace
}  // namespace karvo::cli_test
