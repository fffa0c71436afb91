// repair: salvages every entry that can still be reached in a damaged index
// into a new index, opening the damaged file for reading only.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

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
  bool noLock = false;
};

// A block that looks like a leaf of this layout: a count that fits, and no
// child field naming a block.
bool LeafLike(std::span<const uint8_t> node, const storage::Geometry& g) {
  const int count = storage::CountOf(node);
  if (count < 1 || count > g.MaxEntries()) return false;
  for (int j = 0; j <= count; ++j) {
    if (storage::ChildOf(node, g, j) != 0) return false;
  }
  return true;
}

int RunRepair(const RepairOptions& o) {
  if (o.keyLength && (*o.keyLength < 0 || *o.keyLength > storage::kMaxKeyLength))
    Fail(kExitUsage, "--key-length must be 0 to 501");
  std::error_code ec;
  if (std::filesystem::equivalent(o.index, o.output, ec))
    Fail(kExitUsage, o.output + ": is the damaged file itself; repair never changes it");

  ReadOnlyFile file;
  OpenForReading(o.index, file, o.noLock);
  storage::Block header{};
  const bool haveHeader = file.length >= storage::kBlockSize &&
                          platform::FileReadAt(file.file, 0, header.data(), header.size());
  const bool signature = haveHeader && storage::SignatureAccepted(header);
  const storage::HeaderFields h = haveHeader ? storage::ReadHeader(header) : storage::HeaderFields{};
  // The library serves any order whose nodes fit a block, not only the one
  // it gives new files: the header's order is the layout of the nodes.
  const bool layoutUsable = signature && h.keyLength >= 0 &&
                            h.keyLength <= storage::kMaxKeyLength &&
                            h.entryLength == h.keyLength + storage::kEntryOverhead &&
                            h.order >= 1 &&
                            storage::GeometryOf(h).NodeLength(2 * h.order) <= storage::kBlockSize;
  if (!o.keyLength && !layoutUsable)
    FailFile(o.index, std::string(!haveHeader  ? "has no whole header block"
                                  : !signature ? "is not an index file (signature differs)"
                                               : "the header gives no usable node layout") +
                          "; give --key-length to salvage it anyway");
  const int keyLength = o.keyLength ? *o.keyLength : h.keyLength;
  storage::Geometry g;
  g.keyLength = static_cast<int16_t>(keyLength);
  g.entryLength = static_cast<int16_t>(keyLength + storage::kEntryOverhead);
  g.order = layoutUsable && keyLength == h.keyLength ? h.order : storage::OrderFor(keyLength);
  const bool unique = signature && h.uniqueKeys != 0;

  Destination dest(o.output, o.force);
  Progress progress;
  EntryTable entries(keyLength);
  TreeWalker walker(file.file, file.length, g);
  if (haveHeader) {
    walker.WalkTree(h.rootNode, [&](std::span<const uint8_t> keyRecord, int32_t block, int) {
      entries.AddKeyRecord(keyRecord, static_cast<uint32_t>(block));
    });
  }
  const size_t fromTree = entries.size();
  int64_t leafLike = 0;
  if (o.scan) {
    progress.Begin("scanning", static_cast<uint64_t>(walker.lastBlock()));
    storage::Block node{};
    for (int32_t b = storage::kFirstNodeBlock; b <= walker.lastBlock(); ++b) {
      progress.Update(static_cast<uint64_t>(b));
      if (walker.RoleOf(b) != BlockRole::kUnseen || !walker.Read(b, node) || !LeafLike(node, g))
        continue;
      ++leafLike;
      for (int i = 1; i <= storage::CountOf(node); ++i)
        entries.AddKeyRecord(storage::KeyRecordOf(node, g, i), static_cast<uint32_t>(b));
    }
    progress.End();
  }
  CloseReading(file);

  entries.SortStable(&progress);
  const size_t dropped = unique ? entries.DropDuplicates() : 0;
  const BuildSummary summary = BuildIndex(dest, entries, unique, kDefaultFillPercent, &progress);
  dest.Commit();

  std::string t;
  t += o.index + ": recovered " + std::to_string(entries.size()) + " entries (" +
       std::to_string(fromTree) + " from the tree";
  if (o.scan)
    t += ", " + std::to_string(entries.size() + dropped - fromTree) + " from " +
         std::to_string(leafLike) + " leaf-like blocks outside it";
  t += ")";
  if (signature) t += "; its header counted " + std::to_string(h.keyCount);
  t += "\n";
  for (const SkippedBlock& s : walker.skipped())
    t += o.index + ": skipped: " + s.referrer + " names block " + std::to_string(s.block) + ", " +
         s.reason + "\n";
  if (dropped > 0)
    t += o.index + ": dropped " + std::to_string(dropped) +
         " entries whose key another recovered entry already had (the index has unique keys)\n";
  if (!o.scan && !walker.skipped().empty())
    t += o.index + ": --scan also salvages leaves that the tree no longer reaches\n";
  t += o.output + ": " + Counted(static_cast<int64_t>(entries.size()), "entry", "entries") + ", " +
       Counted(summary.nodes, "node", "nodes") + ", height " + std::to_string(summary.height) + "\n";
  std::fputs(t.c_str(), stdout);
  return kExitOk;
}

}  // namespace

void AddRepairCommand(CLI::App& app, Commands& out) {
  auto o = std::make_shared<RepairOptions>();
  CLI::App* repair = app.add_subcommand(
      "repair", "Salvage every reachable entry of a damaged index into a new index");
  repair->add_option("INDEX", o->index, "The damaged index file (read, never changed)")
      ->required();
  repair->add_option("--output", o->output, "The new index file to write")->required();
  repair->add_flag("--scan", o->scan,
                   "Also take the entries of every leaf-like block that the tree does not reach");
  repair->add_option("--key-length", o->keyLength,
                     "Key length to read the blocks with when the header is damaged");
  repair->add_flag("--force", o->force, "Replace an existing index file at --output");
  AddNoLockFlag(repair, o->noLock);
  repair->footer("The walk enters each block once, at most 100 levels deep, and skips blocks "
                 "it cannot trust (a count above 2 x order, a number outside the file).\n"
                 "Example: karvo repair broken.idx --output fixed.idx --scan");
  out.push_back({repair, [o] { return RunRepair(*o); }});
}

}  // namespace karvo::tool
