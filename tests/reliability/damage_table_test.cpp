// Damaged index files: every byte of small sound indexes set to 0x00, 0xFF
// and a random value, then a short script through all thirteen exports; and
// named damage of the structure and the header, which the verifier must
// report. Whatever the damage, each export gives one of its results, reads
// and writes nothing outside its buffers (the sanitizer build checks that),
// ends, and grows the file only block by block. A change that leaves a file
// the verifier accepts must leave one the library handles exactly as the
// model of its entries says, and keeps sound.
//
// The random values come from a fixed seed, so that every run checks the
// same images; KARVO_DAMAGE_SEED sets another (a number, or "random" for a
// fresh one), and the seed in use is printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/export_script.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::btree::VerifyIndexFile;
using karvo::btree::VerifyReport;
using karvo::testing::ReadBytes;
using karvo::testing::TempDir;
using karvo::testing::WriteBytes;
using rel::Op;

std::string Findings(const VerifyReport& report) {
  std::string text;
  for (const std::string& f : report.findings) text += "\n    " + f;
  return text.empty() ? " (none)" : text;
}

// ---- fixtures, built through the exports -------------------------------------

struct Fixture {
  const char* name;
  int16_t keyLength;
  std::vector<int> adds;     // key numbers added, record = number % 7
  std::vector<int> deletes;  // key numbers deleted again
};

int32_t FixtureRecord(int k) { return k % 7; }

// Order 2 (key length 200): a root over three leaves, one block freed by a
// merge. Order 1 (key length 247): three levels. Both a few blocks long, so
// that every byte can be broken in turn.
const Fixture kTwoLevels{"two levels, order 2", 200, {10, 20, 30, 40, 50, 60, 70, 80, 25}, {80}};
const Fixture kThreeLevels{"three levels, order 1", 247, {10, 20, 30, 40, 50, 60, 70, 35}, {}};

std::vector<uint8_t> Build(const TempDir& dir, const Fixture& f) {
  const std::string path = dir.File("fixture.idx");
  EXPECT_EQ(BTCREATE(path.c_str(), f.keyLength, 0), KARVO_TRUE);
  EXPECT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  for (const int k : f.adds)
    EXPECT_EQ(BTADDKEY(rel::KeyText(static_cast<uint8_t>(k), 0).c_str(), FixtureRecord(k)),
              KARVO_TRUE);
  for (const int k : f.deletes)
    EXPECT_EQ(BTDELETEKEY(rel::KeyText(static_cast<uint8_t>(k), 0).c_str(), FixtureRecord(k)),
              KARVO_TRUE);
  BTCLOSEINDEX();
  const VerifyReport report = VerifyIndexFile(path);
  EXPECT_TRUE(report.ok()) << f.name << Findings(report);
  return ReadBytes(path);
}

// The script run on every damaged image: searches that reach each leaf,
// the six moves, an insertion that splits, deletions that merge, a reopen.
const std::vector<Op>& Script() {
  static const std::vector<Op> ops = {
      {rel::kFind, 30, 0},      {rel::kFirst, 0, 0},        {rel::kNext, 0, 0},
      {rel::kNext, 0, 0},       {rel::kLast, 0, 0},         {rel::kPrevious, 0, 0},
      {rel::kNextKey, 40, 0},   {rel::kPreviousKey, 60, 0}, {rel::kAdd, 45, 2},
      {rel::kAdd, 46, 3},       {rel::kDelete, 70, 1},      {rel::kFind, 10, 0},
      {rel::kDeleteNext, 0, 0}, {rel::kReopen, 0, 0},       {rel::kDeletePrevious, 0, 0},
      {rel::kFind, 60, 0},
  };
  return ops;
}

// Runs the script on `image` as it is. "" when every check held.
std::string Attack(const TempDir& dir, const std::vector<uint8_t>& image, bool* sound = nullptr) {
  const std::string path = dir.File("damaged.idx");
  WriteBytes(path, image);
  const VerifyReport before = VerifyIndexFile(path);
  if (sound != nullptr) *sound = before.ok();
  std::optional<rel::IndexModel> model;
  const rel::HeaderImage header = rel::HeaderOfImage(image);
  if (before.ok()) model.emplace(header.keyLength, header.uniqueKeys, rel::EntriesOfImage(image));
  rel::ExportScript script(path, dir.File("scratch.idx"), image, model);
  std::string problem = script.Run(Script());
  if (!problem.empty()) return (before.ok() ? "(sound file) " : "") + problem;
  const VerifyReport after = VerifyIndexFile(path);
  if (before.ok() && !after.ok()) return "a sound file was left damaged:" + Findings(after);
  return "";
}

// ---- every byte ----------------------------------------------------------------

uint64_t Seed() {
  const char* text = std::getenv("KARVO_DAMAGE_SEED");
  if (text == nullptr) return 20261222;
  if (std::string_view(text) == "random") return std::random_device{}();
  return std::strtoull(text, nullptr, 10);
}

enum class Fill { kZero, kOnes, kRandom };

struct ByteCase {
  const Fixture* fixture;
  Fill fill;
};

void PrintTo(const ByteCase& c, std::ostream* out) {
  *out << c.fixture->name
       << (c.fill == Fill::kZero   ? ", 0x00"
           : c.fill == Fill::kOnes ? ", 0xFF"
                                   : ", random");
}

class EveryByte : public ::testing::TestWithParam<ByteCase> {};

TEST_P(EveryByte, BrokenAloneGivesOnlyResultsTheExportsPromise) {
  const ByteCase& c = GetParam();
  TempDir dir;
  const std::vector<uint8_t> sound = Build(dir, *c.fixture);
  const uint64_t seed = Seed();
  std::mt19937_64 random(seed);
  std::cout << "random byte values from KARVO_DAMAGE_SEED=" << seed << "\n";
  int failures = 0, images = 0, accepted = 0;
  for (size_t at = 0; at < sound.size() && failures < 5; ++at) {
    const auto drawn = static_cast<uint8_t>(random());
    const uint8_t value = c.fill == Fill::kZero ? 0x00 : c.fill == Fill::kOnes ? 0xFF : drawn;
    if (value == sound[at]) continue;
    std::vector<uint8_t> image = sound;
    image[at] = value;
    ++images;
    bool soundBefore = false;
    const std::string problem = Attack(dir, image, &soundBefore);
    accepted += soundBefore;
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "block " << at / 1024 + 1 << " offset " << at % 1024 << " (byte " << at
                    << ") set to " << int{value} << " (was " << int{sound[at]} << "): " << problem;
    }
  }
  std::cout << ::testing::PrintToString(c) << ": " << images << " damaged images, " << accepted
            << " of them still pass the verifier (bytes not significant)\n";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryByte,
                         ::testing::Values(ByteCase{&kTwoLevels, Fill::kZero},
                                           ByteCase{&kTwoLevels, Fill::kOnes},
                                           ByteCase{&kTwoLevels, Fill::kRandom},
                                           ByteCase{&kThreeLevels, Fill::kZero},
                                           ByteCase{&kThreeLevels, Fill::kOnes},
                                           ByteCase{&kThreeLevels, Fill::kRandom}));

// ---- named damage ----------------------------------------------------------------

// Where things stand in a fixture image, read from its bytes.
struct Layout {
  const std::vector<uint8_t>& image;
  int keyLength;
  int32_t Root() const { return karvo::testing::HeaderOfImage(image).rootNode; }
  int32_t FreeHead() const { return karvo::testing::HeaderOfImage(image).freeListHead; }
  int32_t Blocks() const { return static_cast<int32_t>(image.size() / karvo::testing::kBlock); }
  size_t ChildAt(int32_t block, int j) const {
    return karvo::testing::BlockStart(block) + karvo::testing::ChildOffset(keyLength, j);
  }
  int32_t Child(int32_t block, int j) const {
    return karvo::testing::I32At(image, ChildAt(block, j));
  }
  // The first node on the leftmost path `depth` levels below the root.
  int32_t Leftmost(int depth) const {
    int32_t block = Root();
    for (int i = 0; i < depth; ++i) block = Child(block, 0);
    return block;
  }
};

using karvo::testing::PutI32;

struct NamedDamage {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const Layout&)> breakIt;
  const char* finding;  // part of the verifier's report
  bool opens = true;    // BTOPENINDEX accepts the file
};

// Three levels (order 1) with a free block: the inner node under the root's
// first child is level 2, its first child a leaf.
TEST(NamedDamage, EachIsReportedAndEveryExportGivesOneOfItsResults) {
  TempDir dir;
  const Fixture shape{
      "three levels and a free chain", 247, {10, 20, 30, 40, 50, 60, 70, 80, 90, 35, 45}, {90, 80}};
  const std::vector<uint8_t> sound = Build(dir, shape);
  const Layout l{sound, shape.keyLength};
  ASSERT_GT(l.FreeHead(), 0) << "the fixture needs a free block";
  ASSERT_NE(l.Child(l.Leftmost(1), 0), 0) << "the fixture needs three levels";

  auto child = [](const std::function<int32_t(const Layout&)>& node, int j,
                  const std::function<int32_t(const Layout&)>& value) {
    return [=](std::vector<uint8_t>& image, const Layout& l) {
      PutI32(image, l.ChildAt(node(l), j), value(l));
    };
  };
  auto header = [](size_t at, const std::function<int32_t(const Layout&)>& value) {
    return [=](std::vector<uint8_t>& image, const Layout& l) { PutI32(image, at, value(l)); };
  };
  auto root = [](const Layout& l) { return l.Root(); };
  auto inner = [](const Layout& l) { return l.Leftmost(1); };
  auto leaf = [](const Layout& l) { return l.Leftmost(2); };
  auto freeHead = [](const Layout& l) { return l.FreeHead(); };
  auto value = [](int32_t v) { return [v](const Layout&) { return v; }; };

  const NamedDamage cases[] = {
      {"child points to its own node", child(root, 0, root), "already in the tree"},
      {"child points to an ancestor", child(inner, 1, root), "already in the tree"},
      {"child points to the header block", child(inner, 0, value(1)), "names block 1, outside"},
      // With child 0 at 0 the node reads as a leaf whose entries have children.
      {"child 0 of an inner node is 0", child(inner, 0, value(0)), "in a leaf"},
      {"child points past the end", child(root, 1, [](const Layout& l) { return l.Blocks() + 3; }),
       "outside the node blocks"},
      {"child points to the first block past the end",
       child(root, 1, [](const Layout& l) { return l.Blocks() + 1; }), "outside the node blocks"},
      {"child is negative", child(inner, 0, value(-2)), "outside the node blocks"},
      {"leaf has a child", child(leaf, 1, inner), "in a leaf"},
      {"count above 2 x order",
       [](std::vector<uint8_t>& image, const Layout& l) {
         image[static_cast<size_t>(l.Leftmost(2) - 1) * 1024] = 3;
       },
       "exceeds 2 x order"},
      {"count 0 in a leaf that is not the root",
       [](std::vector<uint8_t>& image, const Layout& l) {
         image[static_cast<size_t>(l.Leftmost(2) - 1) * 1024] = 0;
       },
       "fewer than the order"},
      {"free chain loops", child(freeHead, 0, freeHead), "free chain loops"},
      {"free chain runs into the tree", child(freeHead, 0, leaf), "also in the tree"},
      {"free chain leaves the file",
       child(freeHead, 0, [](const Layout& l) { return l.Blocks() + 9; }),
       "outside the node blocks"},
      {"free block with a count",
       [](std::vector<uint8_t>& image, const Layout& l) {
         image[static_cast<size_t>(l.FreeHead() - 1) * 1024] = 1;
       },
       "has count 1, not 0"},
      // A leaf is a sound tree of its own: what gives it away is the rest of
      // the tree, no longer reached.
      {"header rootNode names a leaf", header(8, leaf),
       "neither in the tree nor on the free chain"},
      {"header rootNode names a free block", header(8, freeHead), "also in the tree"},
      {"header rootNode is 1", header(8, value(1)), "root node outside", false},
      {"header rootNode is 0", header(8, value(0)), "root node outside", false},
      {"header rootNode past the end", header(8, [](const Layout& l) { return l.Blocks() + 5; }),
       "outside the node blocks"},
      {"header freeListHead names a tree block", header(16, inner), "also in the tree"},
      {"header freeListHead past the end",
       header(16, [](const Layout& l) { return l.Blocks() + 4; }), "outside the node blocks"},
      {"header freeListHead negative", header(16, value(-1)), "free list head outside", false},
      {"header nextNewNode inside the tree", header(12, inner), "nextNewNode"},
      {"header nextNewNode far past the end", header(12, value(5000)), "nextNewNode"},
      {"header keyCount wrong", header(22, value(3)), "keyCount"},
      {"header nodesInUse wrong",
       [](std::vector<uint8_t>& image, const Layout&) {
         image[20] = 1;
         image[21] = 0;
       },
       "nodesInUse"},
      {"header order too large for the key length",
       [](std::vector<uint8_t>& image, const Layout&) { image[0] = 2; }, "order", false},
      {"header order 0", [](std::vector<uint8_t>& image, const Layout&) { image[0] = 0; }, "order",
       false},
      {"header entry length is not key length + 8",
       [](std::vector<uint8_t>& image, const Layout&) { image[4] = 7; }, "entry length", false},
      {"header key length above 501",
       [](std::vector<uint8_t>& image, const Layout&) {
         image[2] = 0xF6;
         image[3] = 0x01;
       },
       "key length", false},
      {"signature changed", [](std::vector<uint8_t>& image, const Layout&) { image[30] = 'b'; },
       "signature", false},
      {"file shorter than one block",
       [](std::vector<uint8_t>& image, const Layout&) { image.resize(1000); },
       "shorter than one block", false},
      {"file not a whole number of blocks",
       [](std::vector<uint8_t>& image, const Layout&) { image.resize(image.size() - 100); },
       "not a whole number"},
      {"file cut after the header",
       [](std::vector<uint8_t>& image, const Layout&) { image.resize(1024); },
       "outside the node blocks"},
  };
  for (const NamedDamage& d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> image = sound;
    d.breakIt(image, l);
    const std::string path = dir.File("named.idx");
    WriteBytes(path, image);
    const VerifyReport report = VerifyIndexFile(path);
    EXPECT_NE(Findings(report).find(d.finding), std::string::npos)
        << "expected a finding with \"" << d.finding << "\":" << Findings(report);
    EXPECT_EQ(BTOPENINDEX(path.c_str()), d.opens ? KARVO_TRUE : KARVO_FALSE);
    // For the record: what a few calls give on this file.
    char key[247];
    const int32_t found = BTFINDKEY("030");
    const int32_t first = BTGETFIRSTKEY(key);
    const int32_t added = BTADDKEY("045", 1);
    const int32_t deleted = BTDELETEKEY("010", 3);
    BTCLOSEINDEX();
    auto status = [](int32_t v) {
      return v == KARVO_TRUE ? "TRUE" : v == KARVO_FALSE ? "FALSE" : "?";
    };
    std::cout << d.name << ": \"" << report.findings.front() << "\"; open "
              << (d.opens ? "TRUE" : "FALSE") << ", find " << found << ", first " << first
              << ", add " << status(added) << ", delete " << status(deleted) << "\n";
    EXPECT_EQ(Attack(dir, image), "");
  }
}

}  // namespace
