/*
 * Checks an index file in passes that share one Walk record and collects the problems as sentences
 * in a VerifyReport. CheckHeader runs first, because it derives the key geometry and the highest
 * block number that the later passes depend on. WalkTree then consumes the events of the block
 * walk, and WalkFreeChain follows it so that a block claimed by both is noticed. CheckCounters and
 * ReportLostBlocks come last, since they compare the header and the block roles with what both
 * walks found. Findings of these passes go through Report, which applies the scope and the listing
 * limit.
 */
#include "btree/verify.h"

#include "btree/walk.h"
#include "storage/lifecycle.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace karvo::btree {

namespace {

using storage::Block;
using storage::Geometry;
using storage::HeaderFields;

// The state of one verification. It refers to the caller's file and report and owns neither, so
// both must outlive it.
struct Walk {
  Walk(const platform::File& f, VerifyReport& r, VerifyScope s) : file(f), report(r), scope(s) {}

  const platform::File& file;
  VerifyReport& report;
  VerifyScope scope;
  Geometry geometry;
  int64_t fileBlocks = 0;      // whole blocks in the file
  int32_t lastBlock = 0;       // highest block a node may have
  bool unwrittenRoot = false;  // new index: block 2 not created yet
  bool uniqueKeys = false;
  int64_t unlisted = 0;  // findings beyond the listed ones
  BlockWalk blocks;      // the walk over the tree and the free chain
  // Starts at -1 because 0 is a real level: that of a root which is itself a leaf.
  int leafLevel = -1;    // level of the first leaf met
  int32_t leafBlock = 0;
  // The entry before the current one in key order, for unique indexes.
  std::array<uint8_t, storage::kMaxKeyLength> previousKey{};
  // 0 means that no entry has been visited yet; node blocks start at 2, so no real entry has it.
  int32_t previousBlock = 0;
  int previousEntry = 0;
};

// The walk goes no further: a finding is made and the caller wants no more.
bool Stopped(const Walk& w) {
  return w.scope == VerifyScope::kUntilFirstFinding && !w.report.findings.empty();
}

void Report(Walk& w, std::string text) {
  // With kUntilFirstFinding a check may run on after the first finding and call again; its text is
  // then dropped without being counted.
  if (Stopped(w)) return;
  if (w.report.findings.size() < kMaxListedFindings) {
    w.report.findings.push_back(std::move(text));
  } else {
    ++w.unlisted;
  }
}

std::string Num(int64_t n) { return std::to_string(n); }

std::string BlockName(int32_t n) { return "block " + Num(n); }

std::string EntryName(int32_t block, int entry) {
  return BlockName(block) + " entry " + Num(entry);
}

std::string Outside(const Walk& w) {
  if (w.lastBlock < storage::kFirstNodeBlock) return "outside the node blocks (there are none)";
  return "outside the node blocks 2 to " + Num(w.lastBlock);
}

std::span<const uint8_t> KeyAt(const Walk& w, std::span<const uint8_t> node, int i) {
  return storage::KeyOf(node, w.geometry, i);
}

int Compare(const Walk& w, std::span<const uint8_t> key, const uint8_t* other) {
  return storage::CompareKeys(key, {other, static_cast<size_t>(w.geometry.keyLength)});
}

void ReportUnreadable(Walk& w, int32_t block) { Report(w, BlockName(block) + ": cannot be read"); }

// ---- file and header -------------------------------------------------------

// Checks the file's length and its header; false when nothing more can be
// checked (no header, no signature, or no usable node layout).
bool CheckHeader(Walk& w) {
  VerifyReport& r = w.report;
  if (!platform::FileLength(w.file, r.fileLength)) {
    Report(w, "file: its length cannot be found");
    return false;
  }
  if (r.fileLength < storage::kBlockSize) {
    Report(w, "file: " + Num(r.fileLength) + " bytes, shorter than one block of 1024");
    return false;
  }
  if (r.fileLength % storage::kBlockSize != 0) {
    Report(w, "file: " + Num(r.fileLength) + " bytes is not a whole number of 1024-byte blocks (" +
                  Num(r.fileLength % storage::kBlockSize) + " bytes after the last whole block)");
  }
  // The division drops a partial last block: 5000 bytes give 4 whole blocks, with 904 bytes left
  // over. Blocks are numbered from 1, so this is also the number of the last whole block.
  w.fileBlocks = r.fileLength / storage::kBlockSize;
  if (w.fileBlocks > storage::kMaxBlockNumber) {
    Report(w, "file: " + Num(w.fileBlocks) + " blocks, more than the " +
                  Num(storage::kMaxBlockNumber) + " a file can address");
  }

  Block header{};
  if (!platform::FileReadAt(w.file, 0, header.data(), header.size())) {
    Report(w, "header: block 1 cannot be read");
    return false;
  }
  if (!storage::SignatureAccepted(header)) {
    Report(w, "header: signature is not \"" + std::string(storage::kSignature) +
                  "\"; not an index file");
    return false;
  }
  r.header = storage::ReadHeader(header);
  r.headerRead = true;
  r.openMark = storage::HasOpenMark(header);
  // A sharing handle's one-block commit that was cut between its header and
  // its block: the block is as before, and so are the entries it counts.
  if (storage::PendingCommitCut(w.file, header, w.fileBlocks * storage::kBlockSize)) {
    const uint32_t before = storage::PendingOf(header).keyCountBefore;
    r.notes.push_back("header: a one-block commit was cut before its block " +
                      Num(storage::PendingOf(header).block) +
                      " was written; the block and keyCount read as before it (" + Num(before) +
                      ")");
    // Only the copy in the report changes. CheckCounters reads keyCount from it later, so the cut
    // commit is compared with the tree as it was before and yields a note, not a finding.
    r.header.keyCount = static_cast<int32_t>(before);
  }
  const HeaderFields& h = r.header;
  if (const char* problem = storage::HeaderProblem(h)) {
    Report(w, std::string("header: ") + problem);
  }
  w.geometry = storage::GeometryOf(h);
  // Other header problems are reported and the checks go on, but the places of keys and children
  // in a node follow from the geometry, so without a usable layout no node can be read.
  if (!storage::LayoutUsable(h)) return false;
  const int16_t expectedOrder = storage::OrderFor(h.keyLength);
  if (h.order != expectedOrder) {
    Report(w, "header: order is " + Num(h.order) + " but key length " + Num(h.keyLength) +
                  " gives order " + Num(expectedOrder));
  }
  w.uniqueKeys = h.uniqueKeys != 0;

  w.unwrittenRoot = storage::RootNotYetWritten(w.fileBlocks * storage::kBlockSize, h.rootNode) &&
                    h.nextNewNode == storage::kFirstNodeBlock + 1;
  // A node must lie in the file and below nextNewNode, so the smaller limit wins: with 10 blocks
  // and nextNewNode 8, the last is 7. A nextNewNode below 3 or past the end of the file does not
  // narrow the range.
  int64_t last = std::min<int64_t>(w.fileBlocks, storage::kMaxBlockNumber);
  if (h.nextNewNode >= storage::kFirstNodeBlock + 1 && h.nextNewNode - 1 < last) {
    last = h.nextNewNode - 1;
  }
  // The root of a new index is not in the file yet; going by the file's length, the walk would
  // refuse block 2 as outside.
  if (w.unwrittenRoot) last = storage::kFirstNodeBlock;
  w.lastBlock = static_cast<int32_t>(last);
  StartBlockWalk(w.blocks, w.file, w.geometry, w.lastBlock, w.unwrittenRoot);
  return true;
}

// ---- tree ------------------------------------------------------------------

// Visits entry i of a node in key order: in an index of unique keys, no key
// may equal the one before it.
void VisitInOrder(Walk& w, int32_t block, std::span<const uint8_t> node, int i) {
  // Only equality with the entry before is tested here, and that entry may lie in another node.
  // CheckKeys covers the order.
  if (!w.uniqueKeys) return;
  const std::span<const uint8_t> key = KeyAt(w, node, i);
  if (w.previousBlock != 0 && Compare(w, key, w.previousKey.data()) == 0) {
    Report(w, EntryName(block, i) + ": key repeats the key of " +
                  EntryName(w.previousBlock, w.previousEntry) + " in an index of unique keys");
  }
  // The bytes are copied because the node they lie in is valid only until the next step of the
  // walk.
  std::copy(key.begin(), key.end(), w.previousKey.begin());
  w.previousBlock = block;
  w.previousEntry = i;
}

void CheckChildFields(Walk& w, const WalkEvent& n) {
  // A node with count n has child fields 0 to n. A leaf is checked from 1, because a 0 in child 0
  // is what makes it a leaf.
  for (int j = n.leaf ? 1 : 0; j <= n.count; ++j) {
    const int32_t child = storage::ChildOf(n.node, w.geometry, j);
    if (n.leaf && child != 0) {
      Report(w, BlockName(n.block) + " child " + Num(j) + " names block " + Num(child) +
                    " in a leaf (child 0 is 0)");
    } else if (!n.leaf && child == 0) {
      Report(w, BlockName(n.block) + " child " + Num(j) + " is 0 in an inner node");
    }
  }
}

void CheckKeys(Walk& w, const WalkEvent& n) {
  bool belowReported = false;
  bool aboveReported = false;
  for (int i = 1; i <= n.count; ++i) {
    const std::span<const uint8_t> key = KeyAt(w, n.node, i);
    // Equal neighbours pass, since duplicates are a matter for unique indexes only and
    // VisitInOrder handles those. The bounds below are inclusive too: between 10 and 20, the keys
    // 10, 15 and 20 give no finding.
    if (i > 1 && storage::CompareKeys(key, KeyAt(w, n.node, i - 1)) < 0) {
      Report(w, EntryName(n.block, i) + ": key is smaller than the key of entry " + Num(i - 1));
    }
    // One finding per side is enough to point at a misplaced node.
    if (!belowReported && n.low.key != nullptr && Compare(w, key, n.low.key) < 0) {
      Report(w, EntryName(n.block, i) + ": key is smaller than the key of " +
                    EntryName(n.low.block, n.low.entry) + ", which bounds it from below");
      belowReported = true;
    }
    if (!aboveReported && n.high.key != nullptr && Compare(w, key, n.high.key) > 0) {
      Report(w, EntryName(n.block, i) + ": key is greater than the key of " +
                    EntryName(n.high.block, n.high.entry) + ", which bounds it from above");
      aboveReported = true;
    }
  }
}

// Counts a node read from the file for the statistics.
void CountNode(Walk& w, int level) {
  VerifyReport& r = w.report;
  if (r.nodesPerLevel.size() <= static_cast<size_t>(level)) r.nodesPerLevel.resize(level + 1);
  ++r.nodesPerLevel[static_cast<size_t>(level)];
  ++r.treeNodes;
  r.height = std::max(r.height, level + 1);
}

// Checks a node on its own when the walk enters it.
void CheckNode(Walk& w, const WalkEvent& n) {
  CountNode(w, n.level);
  w.report.entries += n.count;
  CheckChildFields(w, n);
  // The root is exempt from the fill rule, and an empty root is accepted if it is a leaf: that is
  // an empty index. With order 5 the other nodes need at least 5 entries; the walk itself refuses
  // a node with more than 10.
  if (n.level == 0) {
    if (n.count == 0 && !n.leaf)
      Report(w, "root " + BlockName(n.block) + " has no entries but is not a leaf");
  } else if (n.count < w.geometry.order) {
    Report(w, BlockName(n.block) + " holds " + Num(n.count) + " entries, fewer than the order " +
                  Num(w.geometry.order));
  }
  if (n.leaf) {
    // The first leaf in key order sets the level for the rest, so if that leaf is the misplaced
    // one, the findings name the others.
    if (w.leafLevel < 0) {
      w.leafLevel = n.level;
      w.leafBlock = n.block;
    } else if (n.level != w.leafLevel) {
      Report(w, "leaf " + BlockName(n.block) + " is on level " + Num(n.level + 1) + " but leaf " +
                    BlockName(w.leafBlock) + " is on level " + Num(w.leafLevel + 1));
    }
  }
  CheckKeys(w, n);
}

void ReportRefusal(Walk& w, const WalkEvent& e) {
  const std::string names = TreeReferrer(e.parent, e.child) + " names block " + Num(e.block);
  switch (e.refusal) {
    case Refusal::kTooDeep:
      Report(w,
             names + " below the deepest level a tree may have (" + Num(storage::kMaxDepth) + ")");
      break;
    case Refusal::kOutside: Report(w, names + ", " + Outside(w)); break;
    case Refusal::kAlreadyReached:
      Report(w, names + ", which is already in the tree (a loop or a shared subtree)");
      break;
    case Refusal::kUnreadable: ReportUnreadable(w, e.block); break;
    case Refusal::kCountTooLarge:
      // The node was read and is part of the tree, so it counts towards nodesInUse. Its entries
      // are not added, so the keyCount comparison may fail as a result.
      CountNode(w, e.level);
      Report(w, BlockName(e.block) + ": count " + Num(e.count) + " exceeds 2 x order (" +
                    Num(w.geometry.MaxEntries()) + "); its entries and children are not inspected");
      break;
    case Refusal::kMissingChild:  // reported with the node's child fields
    case Refusal::kChainLoops:    // not met in the tree
      break;
  }
}

// Depth-first walk from the root, visiting entries in key order. Each block
// is entered at most once, so the work is bounded by the blocks in the file.
void WalkTree(Walk& w) {
  BeginTree(w.blocks, w.report.header.rootNode);
  WalkEvent e;
  while (!Stopped(w) && TreeStep(w.blocks, e)) {
    switch (e.kind) {
      case WalkEventKind::kNode: CheckNode(w, e); break;
      case WalkEventKind::kEntry: VisitInOrder(w, e.block, e.node, e.entry); break;
      case WalkEventKind::kRefused: ReportRefusal(w, e); break;
    }
  }
}

// ---- free chain --------------------------------------------------------------

void WalkFreeChain(Walk& w) {
  BeginFreeChain(w.blocks, w.report.header.freeListHead);
  FreeEvent e;
  while (!Stopped(w) && FreeStep(w.blocks, e)) {
    const std::string referrer = FreeReferrer(e.from);
    if (!e.refused) {
      ++w.report.freeChainLength;
      const int count = storage::CountOf(e.node);
      if (count != 0) {
        Report(w, "free " + BlockName(e.block) + " has count " + Num(count) + ", not 0");
      }
      continue;
    }
    // A refusal ends the chain, so blocks linked only from beyond this point stay unseen and
    // ReportLostBlocks lists them as lost.
    switch (e.refusal) {
      case Refusal::kOutside:
        Report(w, referrer + " names block " + Num(e.block) + ", " + Outside(w));
        break;
      case Refusal::kAlreadyReached:
        Report(w,
               "free " + BlockName(e.block) + " is also in the tree (named by " + referrer + ")");
        break;
      case Refusal::kChainLoops:
        Report(w, "free chain loops: " + referrer + " names block " + Num(e.block) +
                      ", which is already on the chain");
        break;
      case Refusal::kUnreadable:
        // FreeStep marks the block free before it reads it, so even an unreadable block is on the
        // chain and counts in its length.
        ++w.report.freeChainLength;
        ReportUnreadable(w, e.block);
        break;
      default: break;
    }
  }
}

// ---- header counters and lost blocks ---------------------------------------

void CheckCounters(Walk& w) {
  VerifyReport& r = w.report;
  const HeaderFields& h = r.header;
  // With the open mark set, a differing keyCount becomes a note, which leaves ok() unaffected. The
  // mark excuses nothing else: nodesInUse and nextNewNode are checked either way.
  if (h.keyCount != r.entries && r.openMark) {
    r.notes.push_back("header: keyCount is " + Num(h.keyCount) + " but the tree holds " +
                      Num(r.entries) +
                      " entries; the open mark says a host has the index open "
                      "or ended without closing it, and the next open recounts");
  } else if (h.keyCount != r.entries) {
    Report(w, "header: keyCount is " + Num(h.keyCount) + " but the tree holds " + Num(r.entries) +
                  " entries");
  }
  // The count is reduced modulo 65536 before the comparison, so 65540 nodes match a nodesInUse of
  // 4.
  if (h.nodesInUse != r.treeNodes % 65536) {
    Report(w, "header: nodesInUse is " + Num(h.nodesInUse) + " but the tree holds " +
                  Num(r.treeNodes) + " nodes");
  }
  // In a file of 10 blocks the next new block is 11. A new index without its root block is left
  // out, because nextNewNode is already 3 there although block 2 does not exist.
  if (!w.unwrittenRoot && static_cast<int64_t>(h.nextNewNode) - 1 != w.fileBlocks) {
    Report(w, "header: nextNewNode is " + Num(h.nextNewNode) + " but the file holds " +
                  Num(w.fileBlocks) + " blocks (expected " + Num(w.fileBlocks + 1) + ")");
  }
}

void ReportLostBlocks(Walk& w) {
  // Adjacent lost blocks share one finding, and 0 means that no run is open. If 4, 5 and 6 are
  // unseen and 7 is used, the run is closed at b = 7 with end 6 and reads "blocks 4 to 6 are".
  int32_t runStart = 0;
  auto closeRun = [&](int32_t end) {
    if (runStart == 0) return;
    const std::string what = runStart == end
                                 ? BlockName(runStart) + " is"
                                 : "blocks " + Num(runStart) + " to " + Num(end) + " are";
    Report(w, what + " neither in the tree nor on the free chain (lost)");
    runStart = 0;
  };
  for (int32_t b = storage::kFirstNodeBlock; b <= w.lastBlock; ++b) {
    if (RoleOf(w.blocks, b) == BlockRole::kUnseen) {
      ++w.report.lostBlocks;
      if (runStart == 0) runStart = b;
    } else {
      closeRun(b - 1);
    }
  }
  // A run that reaches lastBlock has no used block after it to close it.
  closeRun(w.lastBlock);
}

}  // namespace

VerifyReport VerifyIndex(const platform::File& file, const char* path, VerifyScope scope) {
  VerifyReport report;
  Walk w(file, report, scope);
  if (CheckHeader(w)) {
    WalkTree(w);
    if (!Stopped(w)) WalkFreeChain(w);
    if (!Stopped(w)) CheckCounters(w);
    if (!Stopped(w)) ReportLostBlocks(w);
  }
  if (w.unlisted > 0) {
    // Added directly, because the list is full by now and Report would only count this line as
    // well.
    report.findings.push_back("... and " + Num(w.unlisted) + " further findings not listed");
  }
  const char* why = "";
  // The journal is inspected even when the header check has failed. What it shows goes into the
  // notes, so it does not change ok().
  const storage::JournalState journal =
      path != nullptr ? storage::InspectJournal(file, path, &why) : storage::JournalState::kNone;
  report.journal = journal == storage::JournalState::kRollsBack;
  if (report.journal)
    report.notes.push_back("journal: a change was cut off part-way; the next open rolls it back "
                           "from " +
                           storage::JournalPath(path));
  if (journal == storage::JournalState::kStale)
    report.notes.push_back(std::string("journal: ") + why + "; the next writer's open removes it");
  if (journal == storage::JournalState::kUntrusted)
    report.notes.push_back(std::string("journal: ") + why + "; every open of the index is refused");
  return report;
}

VerifyReport VerifyIndexFile(const std::string& path, VerifyScope scope,
                             platform::FileSystem& files) {
  platform::File file;
  if (files.OpenForReading(path.c_str(), file) != platform::FileStatus::kOk) {
    VerifyReport report;
    report.findings.push_back(path + ": cannot be opened for reading");
    return report;
  }
  VerifyReport report = VerifyIndex(file, path.c_str(), scope);
  // The reads are over once VerifyIndex returns, and the report holds its own strings, so nothing
  // returned depends on the open file.
  platform::FileClose(file);
  return report;
}

}  // namespace karvo::btree
