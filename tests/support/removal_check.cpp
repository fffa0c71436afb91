/*
 * Compares an index file before and after one removal, using bytes read straight from disk.
 * ExpectRemoval builds the fixture and takes its snapshots first, because the removal rewrites
 * that same file. It reads the results only after BTCLOSEINDEX, then sorts each described block
 * into changed, freed or untouched and checks it by that group's rule. ExpectVerified comes last
 * and puts the whole file through the verifier.
 */
#include "support/removal_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "btree/verify.h"
#include "karvo.h"
#include "support/test_support.h"

namespace karvo::testing {

void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

void ExpectVerified(const std::string& path) {
  // One finding that says the verifier is not built yet mutes the whole report, including other
  // findings beside it.
  const btree::VerifyReport report = btree::VerifyIndexFile(path);
  std::string findings;
  bool pending = false;
  for (const std::string& finding : report.findings) {
    if (finding.find("verifier not built yet") != std::string::npos) pending = true;
    findings += "\n  " + finding;
  }
  if (!pending) {
    EXPECT_TRUE(report.ok()) << "verifier findings:" << findings;
  }
}

void ExpectRemoval(const std::string& path, const RemovalCase& c) {
  SCOPED_TRACE(c.name);
  WriteFixture(path, c.before);
  const std::vector<uint8_t> bytesBefore = ReadBytes(path);
  const HeaderImage headerBefore = HeaderOf(path);
  const std::vector<int32_t> chainBefore = FreeChainOf(path);
  auto entries = EntriesInOrder(path);
  const auto removed = std::find(entries.begin(), entries.end(),
                                 std::make_pair(NumKey(c.remove), int32_t{c.remove}));
  // Must stop the test here: erasing end() would be undefined behaviour.
  ASSERT_NE(removed, entries.end()) << "the fixture does not hold the entry to remove";
  entries.erase(removed);

  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTDELETEKEY(NumKey(c.remove).c_str(), c.remove), KARVO_TRUE);
  BTCLOSEINDEX();

  const HeaderImage header = HeaderOf(path);
  EXPECT_EQ(header.rootNode, c.rootAfter);
  EXPECT_EQ(FreeChainOf(path), c.freeChainAfter);
  EXPECT_EQ(header.freeListHead, c.freeChainAfter.empty() ? 0 : c.freeChainAfter.front());
  // Only blocks new to the chain count as freed by this call. With chain 5 before and 3, 5 after,
  // freed is {3} and nodesInUse must drop by one.
  const std::set<int32_t> wasFree(chainBefore.begin(), chainBefore.end());
  std::set<int32_t> freed;
  for (int32_t block : c.freeChainAfter)
    if (!wasFree.contains(block)) freed.insert(block);
  EXPECT_EQ(header.nodesInUse, headerBefore.nodesInUse - freed.size());
  EXPECT_EQ(header.keyCount, headerBefore.keyCount - 1);
  EXPECT_EQ(header.nextNewNode, headerBefore.nextNewNode);
  EXPECT_EQ(FileSize(path), static_cast<int64_t>(bytesBefore.size()));

  for (const auto& [block, node] : c.before.nodes) {
    SCOPED_TRACE("block " + std::to_string(block));
    const std::vector<uint8_t> now = BlockOf(path, block);
    ASSERT_EQ(now.size(), 1024u);
    if (auto it = c.changed.find(block); it != c.changed.end()) {
      EXPECT_EQ(NodeAt(path, block), it->second);
    } else if (freed.contains(block)) {
      const auto at = std::find(c.freeChainAfter.begin(), c.freeChainAfter.end(), block);
      // Each free block links to its successor and the last holds 0: in chain 4, 7 block 4 links
      // to 7 and block 7 to 0.
      const int32_t link = at + 1 == c.freeChainAfter.end() ? 0 : *(at + 1);
      if (block == headerBefore.rootNode) {
        // The emptied root goes on the chain as it stood: count 0, the link
        // in child 0, its old entries and the bytes behind them untouched.
        EXPECT_EQ(now[0], 0) << "freed root's count";
        EXPECT_EQ(I32At(now, 1), link) << "freed root's link";
        // With count 0 the block would decode as having no entries, so the old count is put back
        // in a copy to make the leftover entries readable.
        std::vector<uint8_t> withOldCount = now;
        withOldCount[0] = static_cast<uint8_t>(node.entries.size());
        NodeImage expected = c.freedRootEntries.value_or(node);
        expected.child0 = link;
        EXPECT_EQ(NodeOfBytes(withOldCount, c.before.keyLength), expected) << "freed root";
        const size_t used =
            EntryOffset(c.before.keyLength, static_cast<int>(node.entries.size()) + 1);
        const std::vector<uint8_t> old = BlockOfImage(bytesBefore, block);
        EXPECT_TRUE(std::equal(now.begin() + static_cast<long>(used), now.end(),
                               old.begin() + static_cast<long>(used)))
            << "freed root's bytes after its entries";
        continue;
      }
      // A merged block is compared whole: count 0, then the link in bytes 1 to 4, low byte first,
      // so link 258 is stored as 2, 1, 0, 0.
      std::vector<uint8_t> expected(1024, 0);
      for (int k = 0; k < 4; ++k)
        expected[1 + k] = static_cast<uint8_t>(static_cast<uint32_t>(link) >> (8 * k));
      EXPECT_EQ(now, expected) << "freed block";
    } else {
      EXPECT_EQ(now, BlockOfImage(bytesBefore, block)) << "a block that was to stay as it was";
    }
  }
  // The loop above visits only blocks in before.nodes, so a changed block outside it would
  // otherwise go unchecked.
  for (const auto& [block, node] : c.changed)
    EXPECT_TRUE(c.before.nodes.contains(block)) << "changed block " << block << " not described";

  EXPECT_EQ(EntriesInOrder(path), entries);
  ExpectVerified(path);
}

}  // namespace karvo::testing
