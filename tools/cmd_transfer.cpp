// export and import: the whole index as text lines or as a portable dump,
// and a new index built bottom-up from either.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "bulk_build.h"
#include "commands.h"
#include "input.h"
#include "progress.h"
#include "signals.h"
#include "text_format.h"
#include "tool.h"
#include "tree_walk.h"

namespace karvo::tool {
namespace {

struct TransferOptions {
  std::string index;
  std::string input = "-";
  std::string format = "text";
  bool printable = false;
  bool dupsort = false;
  bool keyLengthLine = false;
  std::optional<int> keyLength;
  bool unique = false;
  bool skipDuplicates = false;
  int fill = kDefaultFillPercent;
  bool force = false;
  OpenWait wait;
  KeyStyle style;
  bool append = false;
  bool numberLines = false;
  bool cutLongKeys = false;
};

// Below this share of the entries already in the index, --append adds the
// new ones through the library; above it, a merged rebuild is faster
// (tools/bench.sh measures both; docs/cli.md has the figures).
constexpr int64_t kAppendThroughLibraryDivisor = 32;

int RunExport(const TransferOptions& o) {
  const bool dump = o.format == "dump";
  if (!dump && (o.printable || o.dupsort || o.keyLengthLine))
    Fail(kExitUsage, "--printable, --dupsort and --key-length-line belong to --format dump");
  if (dump && (o.style.trim || o.style.raw))
    Fail(kExitUsage, "--trim and --raw belong to --format text (a dump holds the stored keys)");
  // Read-only through the library: the shared lock, and a file whose host
  // died is refused (a half-done change must not be exported as data).
  OpenedIndex index(o.index, Access::kRead, o.wait);
  const storage::HeaderFields h = index.header();
  const storage::Geometry g = index.geometry();

  Output out;
  if (dump) {
    out.text() += "VERSION=3\n";
    out.text() += o.printable ? "format=print\n" : "format=bytevalue\n";
    out.text() += "type=btree\n";
    if (h.uniqueKeys == 0) out.text() += o.dupsort ? "dupsort=1\n" : "duplicates=1\n";
    if (o.keyLengthLine) out.text() += "karvo_key_length=" + std::to_string(h.keyLength) + "\n";
    out.text() += "HEADER=END\n";
  }
  Progress progress;
  progress.Begin("exporting", h.keyCount > 0 ? static_cast<uint64_t>(h.keyCount) : 0);
  uint64_t exported = 0;
  TreeWalker walker(index.file());
  walker.WalkTree(
      h.rootNode,
      [&](std::span<const uint8_t> keyRecord, int32_t, int) {
        const auto key = keyRecord.first(static_cast<size_t>(g.keyLength));
        const auto record = keyRecord.subspan(static_cast<size_t>(g.keyLength));
        std::string& text = out.text();
        if (dump) {
          text += ' ';
          if (o.printable)
            AppendDumpPrintable(text, key);
          else
            AppendDumpHex(text, key);
          text += "\n ";
          if (o.printable)
            AppendDumpPrintable(text, record);
          else
            AppendDumpHex(text, record);
          text += '\n';
        } else {
          AppendKey(text, key, o.style);
          text += '\t';
          text += std::to_string(storage::GetI32(record, 0));
          text += '\n';
        }
        out.MaybeFlush();
        progress.Update(++exported);
      },
      {}, /*stopAtSkip=*/true);
  progress.End();
  if (!walker.skipped().empty()) {
    out.Flush();
    const SkippedBlock& s = walker.skipped().front();
    Fail(kExitUsage, o.index + ": " + s.referrer + " names block " + std::to_string(s.block) +
                         ", " + s.reason + "; the export stopped after " +
                         std::to_string(exported) +
                         " entries (run karvo check, and karvo repair to salvage the rest)");
  }
  if (dump) out.text() += "DATA=END\n";
  out.Flush();
  index.Close();
  return kExitOk;
}

// The input of import as entries: keys of any length, with what the input
// says about the index.
struct ImportInput {
  RawEntries raw;
  bool dumpUnique = false;           // a dump without duplicates=1
  std::optional<int> dumpKeyLength;  // a dump's karvo_key_length line
};

ImportInput ReadImportInput(const TransferOptions& o, const std::string& source) {
  const std::string data = ReadInput(o.input);
  ImportInput in;
  if (o.format == "dump") {
    DumpContents contents = ParseDump(data, source);
    in.raw = std::move(contents.entries);
    in.dumpUnique = !contents.duplicates;
    in.dumpKeyLength = contents.keyLength;
  } else if (o.numberLines) {
    in.raw = ParseNumberedLines(data, source, o.cutLongKeys);
  } else {
    in.raw = ParseEntryText(data, source, o.cutLongKeys);
  }
  return in;
}

// Refuses input holding a key twice for a unique index, naming both lines;
// with --skip-duplicates keeps the first of each and returns how many went.
// Line 0 stands for an entry already in the index.
// REQUIRES: sorted.
size_t CheckUnique(EntryTable& table, const TransferOptions& o, const std::string& source) {
  if (o.skipDuplicates) return table.DropDuplicates();
  if (const std::optional<size_t> d = table.FirstDuplicate()) {
    const uint32_t first = table.Line(*d - 1), second = table.Line(*d);
    const std::string key = "\"" + Escaped(table.Key(*d)) + "\"";
    const std::string where =
        first == 0 ? "line " + std::to_string(second) + ": key " + key + " is already in the index"
                   : "lines " + std::to_string(first) + " and " + std::to_string(second) +
                         " hold the same key " + key;
    Fail(kExitUsage, source + ": " + where +
                         " and the index has unique keys (give --skip-duplicates to keep the "
                         "first of each key)");
  }
  return 0;
}

// The closing lines of import's summary: keys cut, and entries passed over.
void ReportCutAndSkipped(std::string& t, const TransferOptions& o, size_t cut, int keyLength,
                         size_t dropped) {
  if (cut > 0)
    t += o.index + ": " + Counted(static_cast<int64_t>(cut), "key", "keys") +
         " cut to the key length " + std::to_string(keyLength) + "\n";
  if (dropped > 0)
    t += o.index + ": " + Counted(static_cast<int64_t>(dropped), "entry", "entries") +
         " skipped, their key already present\n";
}

// --append: the input added to an existing index, which keeps its key length
// and uniqueness. A few entries go in through the library, as karvo add
// would add them; many, by merging them with the index's entries into a new
// index that replaces it (the old one stays locked until then).
// A journal stands beside the index, or its header carries the open mark.
bool LeftByAHostThatDied(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(storage::JournalPath(path), ec)) return true;
  platform::File file;
  if (platform::FileOpenForReading(path.c_str(), file) != platform::FileStatus::kOk) return false;
  storage::Block header{};
  int64_t length = 0;
  const bool marked = platform::FileLength(file, length) &&
                      engine::ReadHeaderBlock(file, length, header) &&
                      storage::SignatureAccepted(header) && storage::HasOpenMark(header);
  platform::FileClose(file);
  return marked;
}

int RunAppend(const TransferOptions& o, Progress& progress) {
  if (o.force) Fail(kExitUsage, "--append adds to the index; --force does not go with it");
  std::error_code ec;
  if (!std::filesystem::exists(o.index, ec))
    FailFile(o.index, "no such file (--append adds to an existing index)");
  const std::string source = o.input == "-" ? std::string("standard input") : o.input;
  // What a host that died left is mended first, by a writer's open (a journal
  // rolled back, a count recounted), so that the entries read below are the
  // index's own.
  if (LeftByAHostThatDied(o.index)) {
    OpenedIndex mend(o.index, Access::kChange, o.wait);
    mend.Close();
  }
  std::optional<Destination> dest;
  dest.emplace(o.index, /*replace=*/true, o.wait);
  ReadOnlyFile held{dest->replaced(), true, 0};
  if (!platform::FileLength(held.file, held.length))
    FailFile(o.index, "its length cannot be found");
  const storage::HeaderFields h = ReadUsableHeader(o.index, held);
  const bool unique = h.uniqueKeys != 0;
  if (o.keyLength && *o.keyLength != h.keyLength)
    Fail(kExitUsage, o.index + ": --key-length " + std::to_string(*o.keyLength) +
                         " differs from the index's key length " + std::to_string(h.keyLength));
  if (o.unique && !unique)
    Fail(kExitUsage, o.index + ": --unique, but the index allows repeated keys");
  if (o.skipDuplicates && !unique)
    Fail(kExitUsage,
         "--skip-duplicates needs unique keys, and " + o.index + " allows repeated keys");

  ImportInput in = ReadImportInput(o, source);
  size_t cut = 0;
  EntryTable added = FitEntries(in.raw, h.keyLength, source, o.cutLongKeys ? &cut : nullptr);
  in.raw = RawEntries();
  added.SortStable(&progress);
  size_t dropped = unique ? CheckUnique(added, o, source) : 0;

  // The summary, written once the index stands; a summary that cannot be
  // written ends the subcommand with exit 2, as any other output.
  Output out;
  const int64_t present = std::max<int32_t>(h.keyCount, 0);
  if (static_cast<int64_t>(added.size()) * kAppendThroughLibraryDivisor <= present) {
    dest.reset();  // the library takes the lock
    DeferSignals signals;
    OpenedIndex index(o.index, Access::kChange, o.wait);
    engine::IndexFile& t = index.file();
    // The new entries' keys have the key length already: fitting copies them.
    auto keyOf = [&](size_t i) {
      const std::span<const uint8_t> k = added.Key(i);
      return FitBytes(index, {reinterpret_cast<const char*>(k.data()), k.size()});
    };
    std::vector<bool> skip(added.size(), false);
    if (unique && !index.Unwritten()) {
      // Checked in full before anything is added.
      for (size_t i = 0; i < added.size(); ++i) {
        int32_t record = 0;
        const engine::Outcome found = t.Find(keyOf(i), record);
        if (found == engine::Outcome::kFailed) index.FailEngine("searching");
        if (found != engine::Outcome::kYes) continue;
        if (!o.skipDuplicates)
          Fail(kExitUsage, source + ": line " + std::to_string(added.Line(i)) + ": key \"" +
                               Escaped(added.Key(i)) +
                               "\" is already in the index and the index has unique keys (give "
                               "--skip-duplicates to keep the first of each key)");
        skip[i] = true;
        ++dropped;
      }
    }
    progress.Begin("adding", added.size());
    size_t done = 0;
    for (size_t i = 0; i < added.size(); ++i) {
      if (skip[i]) continue;
      const int32_t record = storage::GetI32(added.KeyRecord(i), h.keyLength);
      if (t.Add(keyOf(i), record) == engine::Outcome::kFailed) index.FailEngine("adding the entry");
      progress.Update(++done);
    }
    progress.End();
    index.Sync();
    index.Close();
    out.text() += o.index + ": " + Counted(static_cast<int64_t>(done), "entry", "entries") +
                  " appended through the library\n";
  } else {
    EntryTable existing(h.keyLength);
    existing.Reserve(static_cast<size_t>(present));
    TreeWalker walker(held, storage::GeometryOf(h));
    walker.WalkTree(
        h.rootNode,
        [&](std::span<const uint8_t> keyRecord, int32_t, int) {
          existing.AddKeyRecord(keyRecord, 0);
        },
        {}, /*stopAtSkip=*/true);
    if (!walker.skipped().empty() || !existing.Sorted())
      FailFile(o.index, "the index is damaged, and a rebuild would lose entries; run karvo check "
                        "(and karvo repair)");
    EntryTable merged = MergeSorted(existing, added);
    existing = EntryTable(h.keyLength);
    const size_t appended = added.size();
    added = EntryTable(h.keyLength);
    const size_t alreadyPresent = unique ? CheckUnique(merged, o, source) : 0;
    dropped += alreadyPresent;
    const BuildSummary summary = BuildIndex(*dest, merged, unique, o.fill, &progress);
    dest->Commit();
    out.text() += o.index + ": " +
                  Counted(static_cast<int64_t>(appended - alreadyPresent), "entry", "entries") +
                  " appended by a rebuild: " +
                  Counted(static_cast<int64_t>(merged.size()), "entry", "entries") + ", " +
                  Counted(summary.nodes, "node", "nodes") + ", height " +
                  std::to_string(summary.height) + "\n";
  }
  ReportCutAndSkipped(out.text(), o, cut, h.keyLength, dropped);
  out.Flush();
  return kExitOk;
}

int RunImport(const TransferOptions& o) {
  const bool dump = o.format == "dump";
  if (o.fill < 50 || o.fill > 100) Fail(kExitUsage, "--fill must be 50 to 100 (percent)");
  if (o.keyLength && (*o.keyLength < 0 || *o.keyLength > storage::kMaxKeyLength))
    Fail(kExitUsage, "--key-length must be 0 to 501");
  if (dump && o.numberLines) Fail(kExitUsage, "--number-lines reads plain lines, not a dump");
  // Before a possibly long input is read; a dump's header may still make
  // its keys unique.
  if (o.skipDuplicates && !o.unique && !dump && !o.append)
    Fail(kExitUsage, "--skip-duplicates needs unique keys: give --unique too (or import a dump "
                     "without duplicates=1)");
  Progress progress;
  if (o.append) return RunAppend(o, progress);
  // Check the destination before reading a possibly long input.
  Destination dest(o.index, o.force, o.wait);
  const std::string source = o.input == "-" ? std::string("standard input") : o.input;
  ImportInput in = ReadImportInput(o, source);
  const bool unique = o.unique || (dump && in.dumpUnique);
  std::optional<int> keyLength = o.keyLength ? o.keyLength : in.dumpKeyLength;
  if (!keyLength) {
    const std::optional<size_t> common = in.raw.CommonKeyLength();
    if (!common)
      Fail(kExitUsage,
           source + ": " +
               (in.raw.size() == 0 ? std::string("no entries to take the key length from")
                                   : std::string("keys differ in length")) +
               "; give --key-length");
    if (*common > static_cast<size_t>(storage::kMaxKeyLength))
      Fail(kExitUsage, source + ": every key is longer than the longest key length, 501; give "
                                "--key-length");
    keyLength = static_cast<int>(*common);
  }

  size_t cut = 0;
  EntryTable table = FitEntries(in.raw, *keyLength, source, o.cutLongKeys ? &cut : nullptr);
  in.raw = RawEntries();
  table.SortStable(&progress);
  if (o.skipDuplicates && !unique)
    Fail(kExitUsage, "--skip-duplicates needs unique keys: give --unique too (or import a dump "
                     "without duplicates=1)");
  const size_t dropped = unique ? CheckUnique(table, o, source) : 0;
  const BuildSummary summary = BuildIndex(dest, table, unique, o.fill, &progress);
  dest.Commit();
  // A summary that cannot be written ends the subcommand with exit 2 (the
  // new index stands, committed above).
  Output out;
  out.text() += o.index + ": " + Counted(static_cast<int64_t>(table.size()), "entry", "entries") +
                " imported (key length " + std::to_string(*keyLength) +
                (unique ? ", unique keys" : "") + "), " + Counted(summary.nodes, "node", "nodes") +
                ", height " + std::to_string(summary.height) + "\n";
  ReportCutAndSkipped(out.text(), o, cut, *keyLength, dropped);
  out.Flush();
  return kExitOk;
}

}  // namespace

void AddTransferCommands(CLI::App& app, Commands& out) {
  auto o = std::make_shared<TransferOptions>();
  const std::vector<std::string> formats{"text", "dump"};

  CLI::App* exp =
      app.add_subcommand("export", "Write every entry, in key order, to standard output");
  exp->add_option("INDEX", o->index, "Index file")->required();
  exp->add_option("--format", o->format,
                  "text: KEY<TAB>RECORD lines; dump: the portable dump that db_load and "
                  "mdb_load read")
      ->check(CLI::IsMember(formats));
  AddWaitOption(exp, o->wait);
  AddNoLockFlag(exp);
  AddKeyStyleFlags(exp, o->style);
  exp->add_flag("--printable", o->printable, "Dump items as printable text (format=print)");
  exp->add_flag("--dupsort", o->dupsort,
                "Mark duplicates as dupsort=1, the only duplicates that LMDB keeps (it orders "
                "equal keys by the record bytes)");
  exp->add_flag("--key-length-line", o->keyLengthLine,
                "Add the key length as a karvo_key_length=N header line, for an empty index "
                "(karvo import and mdb_load read it; db_load refuses header lines it does not "
                "know)");
  exp->footer("Keys are shown as stored, fitted to the key length. The file is read, never "
              "changed.\nExamples: karvo export words.idx > words.tsv\n"
              "          karvo export words.idx --format dump | db_load words.db");
  out.push_back({exp, [o] { return RunExport(*o); }});

  CLI::App* imp = app.add_subcommand("import", "Build a new index from text lines or a dump");
  imp->add_option("INDEX", o->index, "Index file to create")->required();
  imp->add_option("FILE", o->input, "Input file; - or none for standard input");
  imp->add_option("--format", o->format, "text (KEY<TAB>RECORD lines) or dump")
      ->check(CLI::IsMember(formats));
  imp->add_option("--key-length", o->keyLength,
                  "Key length of the new index; by default the length every key has");
  imp->add_flag("--unique", o->unique,
                "Unique keys (a dump without duplicates=1 or dupsort=1 gives unique keys too)");
  imp->add_flag("--skip-duplicates", o->skipDuplicates,
                "With unique keys, keep the first entry of each key instead of refusing the input");
  imp->add_option("--fill", o->fill, "Percent of each node to fill, 50 to 100 (default 100)");
  imp->add_flag("--append", o->append,
                "Add the input to an existing index (its key length and uniqueness stay)");
  imp->add_flag("--number-lines", o->numberLines,
                "Read plain lines, each one key; its record number is its line number, from 1");
  imp->add_flag("--cut-long-keys", o->cutLongKeys,
                "Cut a key longer than the key length, as the library does, and count the cuts "
                "(default: refuse the input)");
  imp->add_flag("--force", o->force, "Replace an existing index file (never any other file)");
  AddWaitOption(imp, o->wait);
  imp->footer("Shorter keys are padded with blanks; a longer key is refused. Equal keys keep "
              "their input order.\nExamples: karvo import words.idx words.tsv --key-length 12\n"
              "          karvo import words.idx more.tsv --append\n"
              "          karvo import words.idx words.txt --number-lines "
              "--key-length 12 --cut-long-keys");
  out.push_back({imp, [o] { return RunImport(*o); }});
}

}  // namespace karvo::tool
