// The defensive walk: on a small tree, each kind of damage is handed out as
// one refusal naming the block and who named it, and the walk goes on with
// everything else it can reach.
#include "btree/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/format.h"
#include "support/index_fixture.h"
#include "support/test_support.h"

namespace karvo::testing {
namespace {

using btree::Refusal;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Refusal gains a value. The final return serves values outside the enumeration.
const char* Named(Refusal r) {
  switch (r) {
    case Refusal::kTooDeep: return "too deep";
    case Refusal::kOutside: return "outside";
    case Refusal::kAlreadyReached: return "already reached";
    case Refusal::kChainLoops: return "chain loops";
    case Refusal::kUnreadable: return "unreadable";
    case Refusal::kCountTooLarge: return "count too large";
    case Refusal::kMissingChild: return "missing child";
  }
  return "?";
}

// Root 2 with leaves 3 (keys 10, 11) and 4 (30, 31) around key 20, and free
// blocks 5 and 6.
IndexLayout Sound() {
  IndexLayout layout;
  // Child 0 is block 3, and key 20 carries block 4 as the child after it.
  layout.nodes[2] = Inner(3, {{20, 4}});
  layout.nodes[3] = Leaf({10, 11});
  layout.nodes[4] = Leaf({30, 31});
  // The header names block 5, and block 5 links to 6, which ends the chain.
  layout.freeChain = {5, 6};
  return layout;
}

// Stores the low byte first. The cast to unsigned makes the shift well defined for negative
// numbers: -7 becomes f9 ff ff ff.
void PutI32At(std::string& bytes, size_t at, int32_t v) {
  for (int k = 0; k < 4; ++k)
    bytes[at + k] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xff);
}

// What the walk hands out, one line per event: tree first, then free chain.
std::vector<std::string> Walked(const std::string& path) {
  platform::File file;
  EXPECT_EQ(platform::FileOpenForReading(path.c_str(), file), platform::FileStatus::kOk);
  storage::Block header{};
  int64_t length = 0;
  EXPECT_TRUE(platform::FileLength(file, length));
  EXPECT_TRUE(platform::FileReadAt(file, 0, header.data(), header.size()));
  // Root, free list head and geometry all come from the file's own header, so a damaged header
  // field reaches the walk unfiltered.
  const storage::HeaderFields h = storage::ReadHeader(header);
  btree::BlockWalk walk;
  btree::StartBlockWalk(walk, file, storage::GeometryOf(h),
                        static_cast<int32_t>(length / storage::kBlockSize), false);
  std::vector<std::string> lines;
  // The tree has to be walked before the free chain. Both use the same walk object, which
  // remembers the blocks reached, and that is how a chain link into the tree is recognised.
  btree::BeginTree(walk, h.rootNode);
  btree::WalkEvent e;
  while (btree::TreeStep(walk, e)) {
    // The keys are digits padded with zeros, so the first three bytes are enough to tell them
    // apart: key 10 gives "010". Events that are neither entries nor refusals add no line.
    if (e.kind == btree::WalkEventKind::kEntry)
      lines.push_back("entry " +
                      std::string(reinterpret_cast<const char*>(
                                      storage::KeyOf(e.node, walk.geometry, e.entry).data()),
                                  3));
    else if (e.kind == btree::WalkEventKind::kRefused)
      lines.push_back(std::string(Named(e.refusal)) + ": block " + std::to_string(e.block) +
                      " named by " + btree::TreeReferrer(e.parent, e.child));
  }
  btree::BeginFreeChain(walk, h.freeListHead);
  btree::FreeEvent f;
  while (btree::FreeStep(walk, f)) {
    // A refused block is listed with the block or header field that named it. An accepted one is
    // listed by its number alone.
    lines.push_back(f.refused
                        ? std::string(Named(f.refusal)) + ": block " + std::to_string(f.block) +
                              " named by " + btree::FreeReferrer(f.from)
                        : "free " + std::to_string(f.block));
  }
  platform::FileClose(file);
  return lines;
}

struct WalkCase {
  const char* name;
  // Edits the layout before the file is written. Left empty when the damage is made in the bytes.
  std::function<void(IndexLayout&)> describe;
  // Edits the finished file, for values that would not come from a layout, such as a count that
  // disagrees with the entries.
  std::function<void(std::string&)> damage;  // of the file's bytes
  // The complete output in order, so a missing, extra or repeated event fails the case.
  std::vector<std::string> walked;
};

TEST(BlockWalk, HandsOutEachDamageOnceAndGoesOn) {
  const size_t kBlock = storage::kBlockSize;
  const std::vector<std::string> all = {"entry 010", "entry 011", "entry 020", "entry 030",
                                        "entry 031", "free 5",    "free 6"};
  // Block n starts at (n - 1) x kBlock, with the count in its first byte and child 0, or the free
  // link, right after it. So 3 * kBlock is the count of block 4 and 5 * kBlock + 1 the link of
  // block 6. In "root 0" nothing of the tree can be reached, yet the free chain is still walked.
  const WalkCase cases[] = {
      {"sound", {}, {}, all},
      {"child outside the file",
       [](IndexLayout& l) { l.nodes[2].entries[0].child = 99; },
       {},
       {"entry 010", "entry 011", "entry 020", "outside: block 99 named by block 2 child 1",
        "free 5", "free 6"}},
      {"a shared subtree",
       [](IndexLayout& l) { l.nodes[2].entries[0].child = 3; },
       {},
       {"entry 010", "entry 011", "entry 020", "already reached: block 3 named by block 2 child 1",
        "free 5", "free 6"}},
      {"a missing child",
       [](IndexLayout& l) { l.nodes[2].entries[0].child = 0; },
       {},
       {"entry 010", "entry 011", "entry 020", "missing child: block 0 named by block 2 child 1",
        "free 5", "free 6"}},
      {"a count above 2 x order",
       {},
       [&](std::string& b) { b[3 * kBlock] = static_cast<char>(200); },
       {"entry 010", "entry 011", "entry 020", "count too large: block 4 named by block 2 child 1",
        "free 5", "free 6"}},
      {"root 0",
       [](IndexLayout& l) { l.rootNode = 0; },
       {},
       {"outside: block 0 named by header rootNode", "free 5", "free 6"}},
      {"free chain loops",
       {},
       [&](std::string& b) { PutI32At(b, 5 * kBlock + 1, 5); },
       {"entry 010", "entry 011", "entry 020", "entry 030", "entry 031", "free 5", "free 6",
        "chain loops: block 5 named by free block 6 link"}},
      {"free chain into the tree",
       {},
       [&](std::string& b) { PutI32At(b, 5 * kBlock + 1, 3); },
       {"entry 010", "entry 011", "entry 020", "entry 030", "entry 031", "free 5", "free 6",
        "already reached: block 3 named by free block 6 link"}},
      {"free chain out of the file",
       {},
       [&](std::string& b) { PutI32At(b, 4 * kBlock + 1, -7); },
       {"entry 010", "entry 011", "entry 020", "entry 030", "entry 031", "free 5",
        "outside: block -7 named by free block 5 link"}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("walk.idx");
    IndexLayout layout = Sound();
    // Calling an empty std::function throws, hence this test and the one for damage.
    if (c.describe) c.describe(layout);
    WriteFixture(path, layout);
    if (c.damage) {
      std::string bytes;
      {
        // The inner scope closes the input before the same file is opened for writing.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      c.damage(bytes);
      // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
      // and the file closed before Walked opens it.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    EXPECT_EQ(Walked(path), c.walked);
  }
}

// A chain of inner nodes deeper than a path may go is cut at that depth.
TEST(BlockWalk, RefusesToGoDeeperThanAPath) {
  TempDir dir;
  const std::string path = dir.File("deep.idx");
  IndexLayout layout;
  // One level more than a path may have, so exactly the last one has to be refused.
  const int32_t levels = storage::kMaxDepth + 1;
  // Fills blocks 2 to levels, each with the next block as child 0. Child 1 is 0, which brings
  // missing-child refusals of its own, so the test counts just the lines about depth.
  for (int32_t b = 2; b < 2 + levels - 1; ++b) layout.nodes[b] = Inner(b + 1, {{b, 0}});
  layout.nodes[2 + levels - 1] = Leaf({1});
  WriteFixture(path, layout);
  const std::vector<std::string> lines = Walked(path);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("too deep", 0) == 0; }),
            1);
  // The refused block is the leaf, named by the last inner node just before it.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "too deep: block " + std::to_string(2 + levels - 1) + " named by block " +
                          std::to_string(2 + levels - 2) + " child 0"),
            lines.end());
}

}  // namespace
}  // namespace karvo::testing
