// repair: salvages every entry that can still be reached in a damaged index
// into a new index, opening the damaged file for reading only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "bulk_build.h"
#include "commands.h"
#include "progress.h"
#include "tool.h"
#include "tree_walk.h"

namespace karvo::tool {
namespace {

struct RepairOptions {
  std::string index;
  std::string output;
  bool scan = false;
  std::optional<int> keyLength;
  bool force = false;
  OpenWait wait;
};

// A block outside the tree that reads as a sound node of this layout: a
// count from 1 to 2 x order, child fields that are all 0 (a leaf) or all
// blocks of the file (an inner node), and keys in order. Its entries are
// entries of the index that the tree no longer reaches (an inner node holds
// entries as a leaf does).
bool SoundNode(std::span<const uint8_t> node, const toolkit::Geometry& g, int32_t lastBlock) {
  const int count = toolkit::CountOf(node);
  if (count < 1 || toolkit::NodeProblem(node, g) != nullptr) return false;
  for (int j = 0; j <= count; ++j) {
    if (toolkit::ChildOf(node, g, j) > lastBlock) return false;
  }
  for (int i = 2; i <= count; ++i) {
    if (toolkit::CompareKeys(toolkit::KeyOf(node, g, i - 1), toolkit::KeyOf(node, g, i)) > 0)
      return false;
  }
  return true;
}

// Drops the entries of scanned blocks that are copies: an entry whose key
// and record number an entry from the tree, or from another scanned block,
// already has (what a split or a merge leaves in a block it no longer
// uses). The first of each stays: the tree's, else the lowest block's.
// Entries from the tree have line 0, scanned ones their block number.
// REQUIRES: sorted stably, the tree's entries first and the scanned ones in
// block order.
size_t DropCopies(EntryTable& entries) {
  const size_t length = static_cast<size_t>(entries.keyLength());
  EntryTable kept(entries.keyLength());
  kept.Reserve(entries.size());
  std::unordered_map<int32_t, uint64_t> firstBlock;  // record -> block of its first entry
  size_t dropped = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || std::memcmp(entries.Key(i - 1).data(), entries.Key(i).data(), length) != 0)
      firstBlock.clear();
    const std::span<const uint8_t> kr = entries.KeyRecord(i);
    const int32_t record = toolkit::GetI32(kr, static_cast<int>(length));
    const auto [at, inserted] = firstBlock.emplace(record, entries.Line(i));
    if (!inserted && entries.Line(i) != 0 && at->second != entries.Line(i)) {
      ++dropped;
      continue;
    }
    kept.AddKeyRecord(kr, entries.Line(i));
  }
  entries = std::move(kept);
  return dropped;
}

// How many entries the file held, as far as can be known, and how many of
// them repair did not recover. What the walk and the scan found it held for
// certain. The header's count says more only where part of the file was not
// seen: a block the walk skipped, or, without --scan, the blocks outside the
// tree. With --scan and nothing skipped every block has been read, and a
// header count above what was found is a wrong count, not lost entries.
struct Accounting {
  int64_t held = 0;
  int64_t lost = 0;
  bool unknown = false;  // blocks were skipped and the header cannot say how many they held
};
Accounting Account(size_t found, std::optional<int64_t> headerCount, bool scan, size_t skipped) {
  Accounting a;
  a.held = static_cast<int64_t>(found);
  const bool unseen = skipped > 0 || !scan;
  if (unseen && headerCount) a.held = std::max(a.held, *headerCount);
  a.lost = a.held - static_cast<int64_t>(found);
  a.unknown = skipped > 0 && !headerCount;
  return a;
}

struct ScannedBlock {
  int32_t block;
  bool inner;
  int count;
};

int RunRepair(const RepairOptions& o) {
  if (o.keyLength && (*o.keyLength < 0 || *o.keyLength > toolkit::kMaxKeyLength))
    Fail(kExitUsage, "--key-length must be 0 to 501");
  std::error_code ec;
  if (std::filesystem::equivalent(o.index, o.output, ec))
    Fail(kExitUsage, o.output + ": is the damaged file itself; repair never changes it");

  ReadOnlyFile file;
  OpenForReading(o.index, file, o.wait);
  const HostLeft left = WhatHostLeft(o.index, file);
  const std::vector<std::string> notes = HostNotes(o.index, left);
  toolkit::Block header{};
  const bool haveHeader = toolkit::ReadHeaderBlock(file.file, file.length, header);
  const bool signature = haveHeader && toolkit::SignatureAccepted(header);
  const toolkit::HeaderFields h =
      haveHeader ? toolkit::ReadHeader(header) : toolkit::HeaderFields{};
  // The library serves any order whose nodes fit a block, not only the one
  // it gives new files: the header's order is the layout of the nodes.
  const bool layoutUsable = signature && toolkit::LayoutUsable(h);
  if (!o.keyLength && !layoutUsable)
    FailFile(o.index, std::string(!haveHeader  ? "has no whole header block"
                                  : !signature ? "is not an index file (signature differs)"
                                               : "the header gives no usable node layout") +
                          "; give --key-length to salvage it anyway");
  const int keyLength = o.keyLength ? *o.keyLength : h.keyLength;
  toolkit::Geometry g;
  g.keyLength = static_cast<int16_t>(keyLength);
  g.entryLength = static_cast<int16_t>(keyLength + toolkit::kEntryOverhead);
  g.order = layoutUsable && keyLength == h.keyLength ? h.order : toolkit::OrderFor(keyLength);
  const bool unique = signature && h.uniqueKeys != 0;

  Destination dest(o.output, o.force, o.wait);
  Progress progress;
  EntryTable entries(keyLength);
  TreeWalker walker(file, g);
  if (haveHeader) {
    walker.WalkTree(h.rootNode, [&](std::span<const uint8_t> keyRecord, int32_t, int) {
      entries.AddKeyRecord(keyRecord, 0);
    });
  }
  const size_t fromTree = entries.size();
  std::vector<ScannedBlock> scanned;
  if (o.scan) {
    // Blocks on the free chain hold nothing of the index.
    if (haveHeader) walker.WalkFreeChain(h.freeListHead);
    progress.Begin("scanning", static_cast<uint64_t>(walker.lastBlock()));
    toolkit::Block node{};
    for (int32_t b = toolkit::kFirstNodeBlock; b <= walker.lastBlock(); ++b) {
      progress.Update(static_cast<uint64_t>(b));
      if (walker.RoleOf(b) != BlockRole::kUnseen || !walker.Read(b, node) ||
          !SoundNode(node, g, walker.lastBlock()))
        continue;
      const int count = toolkit::CountOf(node);
      scanned.push_back(ScannedBlock{b, toolkit::ChildOf(node, g, 0) != 0, count});
      for (int i = 1; i <= count; ++i)
        entries.AddKeyRecord(toolkit::KeyRecordOf(node, g, i), static_cast<uint32_t>(b));
    }
    progress.End();
  }
  CloseReading(file);

  entries.SortStable(&progress);
  const size_t fromScan = entries.size() - fromTree;
  const size_t copies = o.scan ? DropCopies(entries) : 0;
  const size_t dropped = unique ? entries.DropDuplicates() : 0;
  // The header's count, where it can be believed: the header reads as this
  // layout's, and no host died with the file open (its count may lag then).
  std::optional<int64_t> headerCount;
  if (layoutUsable && keyLength == h.keyLength && !left.journal && !left.openMark &&
      h.keyCount >= 0)
    headerCount = h.keyCount;
  const Accounting account =
      Account(fromTree + fromScan - copies, headerCount, o.scan, walker.skipped().size());
  const BuildSummary summary = BuildIndex(dest, entries, unique, kDefaultFillPercent, &progress);
  dest.Commit();

  Output out;
  std::string& t = out.text();
  t += o.index + ": recovered " + std::to_string(entries.size()) + " entries (" +
       std::to_string(fromTree) + " from the tree";
  if (o.scan) {
    int64_t inner = 0;
    for (const ScannedBlock& b : scanned) inner += b.inner;
    t += ", " + std::to_string(fromScan) + " from " +
         Counted(static_cast<int64_t>(scanned.size()) - inner, "leaf", "leaves") + " and " +
         Counted(inner, "inner node", "inner nodes") + " outside it";
    if (copies > 0)
      t += ", less " + Counted(static_cast<int64_t>(copies), "copy", "copies") +
           " of entries recovered already";
  }
  t += ")";
  if (signature) t += "; its header counted " + std::to_string(h.keyCount);
  t += "\n";
  for (const std::string& note : notes) t += o.index + ": note: " + note + "\n";
  constexpr size_t kBlocksNamed = 20;
  for (size_t i = 0; i < scanned.size() && i < kBlocksNamed; ++i)
    t += o.index + ": scan: block " + std::to_string(scanned[i].block) + ", " +
         (scanned[i].inner ? "an inner node" : "a leaf") +
         " outside the tree: " + Counted(scanned[i].count, "entry", "entries") + "\n";
  if (scanned.size() > kBlocksNamed)
    t +=
        o.index + ": scan: and " + std::to_string(scanned.size() - kBlocksNamed) + " more blocks\n";
  for (const SkippedBlock& s : walker.skipped())
    t += o.index + ": skipped: " + s.referrer + " names block " + std::to_string(s.block) + ", " +
         s.reason + "\n";
  if (dropped > 0)
    t += o.index + ": dropped " + Counted(static_cast<int64_t>(dropped), "entry", "entries") +
         " whose key another recovered entry already had (the index has unique keys)\n";
  if (!o.scan && !walker.skipped().empty())
    t += o.index + ": --scan also salvages the nodes that the tree no longer reaches\n";
  t += o.output + ": " + Counted(static_cast<int64_t>(entries.size()), "entry", "entries") + ", " +
       Counted(summary.nodes, "node", "nodes") + ", height " + std::to_string(summary.height) +
       "\n";
  // A report that cannot be written ends the subcommand with exit 2 (the new
  // index stands, committed above).
  out.Flush();
  int status = kExitOk;
  if (account.unknown) {
    std::fprintf(stderr,
                 "karvo: %s: entries were lost: %s could not be read, and the header's count "
                 "cannot be believed, so how many is not known\n",
                 o.index.c_str(),
                 Counted(static_cast<int64_t>(walker.skipped().size()), "block", "blocks").c_str());
    status = kExitNotFound;
  } else if (account.lost > 0) {
    std::fprintf(stderr, "karvo: %s: %s of the %lld it held not recovered%s\n", o.index.c_str(),
                 Counted(account.lost, "entry", "entries").c_str(),
                 static_cast<long long>(account.held),
                 o.scan ? "" : " (--scan also salvages the nodes that the tree no longer reaches)");
    status = kExitNotFound;
  }
  // The new index holds fewer entries than were found: say so in the exit
  // status too, so that a script does not take the repair for complete.
  if (dropped > 0) {
    std::fprintf(stderr,
                 "karvo: %s: %s of the %zu recovered not written: a unique index holds one entry "
                 "per key\n",
                 o.output.c_str(),
                 Counted(static_cast<int64_t>(dropped), "entry", "entries").c_str(),
                 entries.size() + dropped);
    status = kExitNotFound;
  }
  return status;
}

}  // namespace

void AddRepairCommand(CLI::App& app, Commands& out) {
  auto o = std::make_shared<RepairOptions>();
  CLI::App* repair = app.add_subcommand(
      "repair", "Salvage every reachable entry of a damaged index into a new index");
  repair->add_option("INDEX", o->index, "The damaged index file (read, never changed)")->required();
  repair->add_option("--output", o->output, "The new index file to write")->required();
  repair->add_flag("--scan", o->scan,
                   "Also take the entries of every block outside the tree that reads as a sound "
                   "node (leaf or inner node) and is not on the free chain");
  repair->add_option("--key-length", o->keyLength,
                     "Key length to read the blocks with when the header is damaged");
  repair->add_flag("--force", o->force, "Replace an existing index file at --output");
  AddWaitOption(repair, o->wait);
  AddNoLockFlag(repair);
  repair->footer("The walk enters each block once, at most " + std::to_string(toolkit::kMaxDepth) +
                 " levels deep, and skips blocks "
                 "it cannot trust (a count above 2 x order, a number outside the file).\n"
                 "Example: karvo repair broken.idx --output fixed.idx --scan");
  out.push_back({repair, [o] { return RunRepair(*o); }});
}

}  // namespace karvo::tool
