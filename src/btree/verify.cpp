#include "btree/verify.h"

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

// A tree deeper than this cannot be followed by the library's path stack.
constexpr int kMaxLevels = 100;

enum class Mark : uint8_t { kUnseen, kInTree, kOnFreeChain };

// A key that bounds a subtree, and the entry it belongs to (for messages).
// The key bytes live in the node of an ancestor frame, which stays in place
// while the subtree below it is walked.
struct Bound {
  const uint8_t* key = nullptr;  // nullptr: no bound on this side
  int32_t block = 0;
  int entry = 0;
};

// A node on the way down from the root; for an inner node, also the next
// child to visit.
struct Frame {
  int32_t block = 0;
  int count = 0;
  int next = 0;
  Bound low;
  Bound high;
  Block node{};
};

struct Walk {
  Walk(const platform::File& f, VerifyReport& r) : file(f), report(r) {}

  const platform::File& file;
  VerifyReport& report;
  Geometry geometry;
  int64_t fileBlocks = 0;      // whole blocks in the file
  int32_t lastBlock = 0;       // highest block a node may have
  bool unwrittenRoot = false;  // new index: block 2 not created yet
  bool uniqueKeys = false;
  int64_t unlisted = 0;        // findings beyond the listed ones
  std::vector<Mark> marks;     // by block number
  // Preallocated once so that bounds pointing into frames stay valid.
  std::vector<Frame> stack = std::vector<Frame>(kMaxLevels);
  int top = 0;                 // frames in use
  int leafLevel = -1;          // level of the first leaf met
  int32_t leafBlock = 0;
  // The entry before the current one in key order, for unique indexes.
  std::array<uint8_t, storage::kMaxKeyLength> previousKey{};
  int32_t previousBlock = 0;
  int previousEntry = 0;
};

void Report(Walk& w, std::string text) {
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

// Who names a block: the header's root field or a child field of a node.
std::string Referrer(int32_t parent, int child) {
  return parent == 0 ? std::string("header rootNode")
                     : BlockName(parent) + " child " + Num(child);
}

std::string Outside(const Walk& w) {
  if (w.lastBlock < storage::kFirstNodeBlock) return "outside the node blocks (there are none)";
  return "outside the node blocks 2 to " + Num(w.lastBlock);
}

bool InRange(const Walk& w, int32_t block) {
  return block >= storage::kFirstNodeBlock && block <= w.lastBlock;
}

std::span<const uint8_t> KeyAt(const Walk& w, const Block& node, int i) {
  return storage::KeyOf(node, w.geometry, i);
}

int Compare(const Walk& w, std::span<const uint8_t> key, const uint8_t* other) {
  return storage::CompareKeys(key, {other, static_cast<size_t>(w.geometry.keyLength)});
}

bool Load(Walk& w, int32_t block, Block& out) {
  if (w.unwrittenRoot && block == storage::kFirstNodeBlock) {
    out.fill(0);  // the library creates it as a zero block: an empty leaf
    return true;
  }
  if (!platform::FileReadAt(w.file, storage::BlockOffset(block), out.data(), out.size())) {
    Report(w, BlockName(block) + ": cannot be read");
    return false;
  }
  return true;
}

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
    Report(w, "file: " + Num(r.fileLength) +
                  " bytes is not a whole number of 1024-byte blocks (" +
                  Num(r.fileLength % storage::kBlockSize) + " bytes after the last whole block)");
  }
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
  const HeaderFields& h = r.header;
  if (const char* problem = storage::HeaderProblem(h)) {
    Report(w, std::string("header: ") + problem);
  }
  w.geometry = storage::GeometryOf(h);
  if (!storage::LayoutUsable(h)) return false;
  const int16_t expectedOrder = storage::OrderFor(h.keyLength);
  if (h.order != expectedOrder) {
    Report(w, "header: order is " + Num(h.order) + " but key length " + Num(h.keyLength) +
                  " gives order " + Num(expectedOrder));
  }
  w.uniqueKeys = h.uniqueKeys != 0;

  // A new index is one block long; its root comes into being when first used.
  w.unwrittenRoot = w.fileBlocks == 1 && h.rootNode == storage::kFirstNodeBlock &&
                    h.nextNewNode == storage::kFirstNodeBlock + 1;
  int64_t last = std::min<int64_t>(w.fileBlocks, storage::kMaxBlockNumber);
  if (h.nextNewNode >= storage::kFirstNodeBlock + 1 && h.nextNewNode - 1 < last) {
    last = h.nextNewNode - 1;
  }
  if (w.unwrittenRoot) last = storage::kFirstNodeBlock;
  w.lastBlock = static_cast<int32_t>(last);
  w.marks.assign(static_cast<size_t>(w.lastBlock) + 1, Mark::kUnseen);
  return true;
}

// ---- tree ------------------------------------------------------------------

// Visits entry i of a node in key order: in an index of unique keys, no key
// may equal the one before it.
void VisitInOrder(Walk& w, int32_t block, const Block& node, int i) {
  if (!w.uniqueKeys) return;
  const std::span<const uint8_t> key = KeyAt(w, node, i);
  if (w.previousBlock != 0 && Compare(w, key, w.previousKey.data()) == 0) {
    Report(w, EntryName(block, i) + ": key repeats the key of " +
                  EntryName(w.previousBlock, w.previousEntry) + " in an index of unique keys");
  }
  std::copy(key.begin(), key.end(), w.previousKey.begin());
  w.previousBlock = block;
  w.previousEntry = i;
}

void CheckChildFields(Walk& w, const Frame& f, bool leaf) {
  for (int j = leaf ? 1 : 0; j <= f.count; ++j) {
    const int32_t child = storage::ChildOf(f.node, w.geometry, j);
    if (leaf && child != 0) {
      Report(w, BlockName(f.block) + " child " + Num(j) + " names block " + Num(child) +
                    " in a leaf (child 0 is 0)");
    } else if (!leaf && child == 0) {
      Report(w, BlockName(f.block) + " child " + Num(j) + " is 0 in an inner node");
    }
  }
}

void CheckKeys(Walk& w, const Frame& f) {
  bool belowReported = false;
  bool aboveReported = false;
  for (int i = 1; i <= f.count; ++i) {
    const std::span<const uint8_t> key = KeyAt(w, f.node, i);
    if (i > 1 && storage::CompareKeys(key, KeyAt(w, f.node, i - 1)) < 0) {
      Report(w, EntryName(f.block, i) + ": key is smaller than the key of entry " + Num(i - 1));
    }
    // One finding per side is enough to point at a misplaced node.
    if (!belowReported && f.low.key != nullptr && Compare(w, key, f.low.key) < 0) {
      Report(w, EntryName(f.block, i) + ": key is smaller than the key of " +
                    EntryName(f.low.block, f.low.entry) + ", which bounds it from below");
      belowReported = true;
    }
    if (!aboveReported && f.high.key != nullptr && Compare(w, key, f.high.key) > 0) {
      Report(w, EntryName(f.block, i) + ": key is greater than the key of " +
                    EntryName(f.high.block, f.high.entry) + ", which bounds it from above");
      aboveReported = true;
    }
  }
}

// Takes in the node that child field `child` of `parent` names (the root when
// parent is 0), one level below the frames in use, and checks it on its own.
// An inner node becomes the top frame; its children are visited by WalkTree.
void EnterNode(Walk& w, int32_t block, int32_t parent, int child, Bound low, Bound high) {
  const int level = w.top;
  if (level >= kMaxLevels) {
    Report(w, Referrer(parent, child) + " names block " + Num(block) +
                  " below the deepest level a tree may have (" + Num(kMaxLevels) + ")");
    return;
  }
  if (!InRange(w, block)) {
    Report(w, Referrer(parent, child) + " names block " + Num(block) + ", " + Outside(w));
    return;
  }
  if (w.marks[static_cast<size_t>(block)] == Mark::kInTree) {
    Report(w, Referrer(parent, child) + " names block " + Num(block) +
                  ", which is already in the tree (a loop or a shared subtree)");
    return;
  }
  w.marks[static_cast<size_t>(block)] = Mark::kInTree;

  Frame& f = w.stack[static_cast<size_t>(level)];
  f.block = block;
  f.next = 0;
  f.low = low;
  f.high = high;
  if (!Load(w, block, f.node)) return;

  VerifyReport& r = w.report;
  if (r.nodesPerLevel.size() <= static_cast<size_t>(level)) r.nodesPerLevel.resize(level + 1);
  ++r.nodesPerLevel[static_cast<size_t>(level)];
  ++r.treeNodes;
  r.height = std::max(r.height, level + 1);

  const int count = storage::CountOf(f.node);
  if (count > w.geometry.MaxEntries()) {
    Report(w, BlockName(block) + ": count " + Num(count) + " exceeds 2 x order (" +
                  Num(w.geometry.MaxEntries()) + "); its entries and children are not inspected");
    return;
  }
  f.count = count;
  r.entries += count;
  const bool leaf = storage::ChildOf(f.node, w.geometry, 0) == 0;

  CheckChildFields(w, f, leaf);
  if (level == 0) {
    if (count == 0 && !leaf) Report(w, "root " + BlockName(block) + " has no entries but is not a leaf");
  } else if (count < w.geometry.order) {
    Report(w, BlockName(block) + " holds " + Num(count) + " entries, fewer than the order " +
                  Num(w.geometry.order));
  }
  if (leaf) {
    if (w.leafLevel < 0) {
      w.leafLevel = level;
      w.leafBlock = block;
    } else if (level != w.leafLevel) {
      Report(w, "leaf " + BlockName(block) + " is on level " + Num(level + 1) + " but leaf " +
                    BlockName(w.leafBlock) + " is on level " + Num(w.leafLevel + 1));
    }
  }
  CheckKeys(w, f);

  if (leaf) {
    for (int i = 1; i <= count; ++i) VisitInOrder(w, block, f.node, i);
  } else {
    w.top = level + 1;
  }
}

// Depth-first walk from the root, visiting entries in key order. Each block
// is entered at most once, so the work is bounded by the blocks in the file.
void WalkTree(Walk& w) {
  const int32_t root = w.report.header.rootNode;
  EnterNode(w, root, 0, 0, Bound{}, Bound{});
  while (w.top > 0) {
    Frame& f = w.stack[static_cast<size_t>(w.top - 1)];
    if (f.next > f.count) {
      --w.top;
      continue;
    }
    const int j = f.next++;
    if (j >= 1) VisitInOrder(w, f.block, f.node, j);
    const int32_t child = storage::ChildOf(f.node, w.geometry, j);
    if (child == 0) continue;  // already reported by CheckChildFields
    const Bound low = j >= 1 ? Bound{KeyAt(w, f.node, j).data(), f.block, j} : f.low;
    const Bound high =
        j < f.count ? Bound{KeyAt(w, f.node, j + 1).data(), f.block, j + 1} : f.high;
    EnterNode(w, child, f.block, j, low, high);
  }
}

// ---- free chain --------------------------------------------------------------

void WalkFreeChain(Walk& w) {
  int32_t block = w.report.header.freeListHead;
  int32_t from = 0;
  Block node{};
  while (block != 0) {
    const std::string referrer =
        from == 0 ? std::string("header freeListHead") : "free " + BlockName(from) + " link";
    if (!InRange(w, block)) {
      Report(w, referrer + " names block " + Num(block) + ", " + Outside(w));
      return;
    }
    Mark& mark = w.marks[static_cast<size_t>(block)];
    if (mark == Mark::kInTree) {
      Report(w, "free " + BlockName(block) + " is also in the tree (named by " + referrer + ")");
      return;
    }
    if (mark == Mark::kOnFreeChain) {
      Report(w, "free chain loops: " + referrer + " names block " + Num(block) +
                    ", which is already on the chain");
      return;
    }
    mark = Mark::kOnFreeChain;
    ++w.report.freeChainLength;
    if (!Load(w, block, node)) return;
    const int count = storage::CountOf(node);
    if (count != 0) {
      Report(w, "free " + BlockName(block) + " has count " + Num(count) + ", not 0");
    }
    from = block;
    block = storage::ChildOf(node, w.geometry, 0);
  }
}

// ---- header counters and lost blocks ---------------------------------------

void CheckCounters(Walk& w) {
  VerifyReport& r = w.report;
  const HeaderFields& h = r.header;
  if (h.keyCount != r.entries && r.openMark) {
    r.notes.push_back("header: keyCount is " + Num(h.keyCount) + " but the tree holds " +
                      Num(r.entries) + " entries; the open mark says a host has the index open "
                      "or ended without closing it, and the next open recounts");
  } else if (h.keyCount != r.entries) {
    Report(w, "header: keyCount is " + Num(h.keyCount) + " but the tree holds " +
                  Num(r.entries) + " entries");
  }
  if (h.nodesInUse != r.treeNodes % 65536) {
    Report(w, "header: nodesInUse is " + Num(h.nodesInUse) + " but the tree holds " +
                  Num(r.treeNodes) + " nodes");
  }
  if (!w.unwrittenRoot && static_cast<int64_t>(h.nextNewNode) - 1 != w.fileBlocks) {
    Report(w, "header: nextNewNode is " + Num(h.nextNewNode) + " but the file holds " +
                  Num(w.fileBlocks) + " blocks (expected " + Num(w.fileBlocks + 1) + ")");
  }
}

void ReportLostBlocks(Walk& w) {
  int32_t runStart = 0;
  auto closeRun = [&](int32_t end) {
    if (runStart == 0) return;
    const std::string what = runStart == end ? BlockName(runStart) + " is"
                                             : "blocks " + Num(runStart) + " to " + Num(end) + " are";
    Report(w, what + " neither in the tree nor on the free chain (lost)");
    runStart = 0;
  };
  for (int32_t b = storage::kFirstNodeBlock; b <= w.lastBlock; ++b) {
    if (w.marks[static_cast<size_t>(b)] == Mark::kUnseen) {
      ++w.report.lostBlocks;
      if (runStart == 0) runStart = b;
    } else {
      closeRun(b - 1);
    }
  }
  closeRun(w.lastBlock);
}

}  // namespace

VerifyReport VerifyIndex(const platform::File& file, const char* path) {
  VerifyReport report;
  Walk w(file, report);
  if (CheckHeader(w)) {
    WalkTree(w);
    WalkFreeChain(w);
    CheckCounters(w);
    ReportLostBlocks(w);
  }
  if (w.unlisted > 0) {
    report.findings.push_back("... and " + Num(w.unlisted) + " further findings not listed");
  }
  report.journal = path != nullptr && storage::HasValidJournal(file, path);
  if (report.journal)
    report.notes.push_back("journal: a change was cut off part-way; the next open rolls it back "
                           "from " + storage::JournalPath(path));
  return report;
}

VerifyReport VerifyIndexFile(const std::string& path) {
  platform::File file;
  if (platform::FileOpenForReading(path.c_str(), file) != platform::FileStatus::kOk) {
    VerifyReport report;
    report.findings.push_back(path + ": cannot be opened for reading");
    return report;
  }
  VerifyReport report = VerifyIndex(file, path.c_str());
  platform::FileClose(file);
  return report;
}

}  // namespace karvo::btree
