// export and import: the whole index as text lines or as a portable dump,
// and a new index built bottom-up from either.
#include <cstdio>
#include <memory>

#include "bulk_build.h"
#include "commands.h"
#include "input.h"
#include "progress.h"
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
  bool noLock = false;
  KeyStyle style;
};

int RunExport(const TransferOptions& o) {
  const bool dump = o.format == "dump";
  if (!dump && (o.printable || o.dupsort || o.keyLengthLine))
    Fail(kExitUsage, "--printable, --dupsort and --key-length-line belong to --format dump");
  if (dump && (o.style.trim || o.style.raw))
    Fail(kExitUsage, "--trim and --raw belong to --format text (a dump holds the stored keys)");
  ReadOnlyFile file;
  OpenForReading(o.index, file, o.noLock);
  const storage::HeaderFields h = ReadUsableHeader(o.index, file);
  const storage::Geometry g = storage::GeometryOf(h);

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
  TreeWalker walker(file.file, file.length, g);
  walker.WalkTree(
      h.rootNode,
      [&](std::span<const uint8_t> keyRecord, int32_t, int) {
        const auto key = keyRecord.first(static_cast<size_t>(g.keyLength));
        const auto record = keyRecord.subspan(static_cast<size_t>(g.keyLength));
        std::string& text = out.text();
        if (dump) {
          text += ' ';
          if (o.printable) AppendDumpPrintable(text, key);
          else AppendDumpHex(text, key);
          text += "\n ";
          if (o.printable) AppendDumpPrintable(text, record);
          else AppendDumpHex(text, record);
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
  CloseReading(file);
  return kExitOk;
}

int RunImport(const TransferOptions& o) {
  const bool dump = o.format == "dump";
  if (o.fill < 50 || o.fill > 100) Fail(kExitUsage, "--fill must be 50 to 100 (percent)");
  if (o.keyLength && (*o.keyLength < 0 || *o.keyLength > storage::kMaxKeyLength))
    Fail(kExitUsage, "--key-length must be 0 to 501");
  // Check the destination before reading a possibly long input.
  Destination dest(o.index, o.force);
  Progress progress;
  const std::string source = o.input == "-" ? std::string("standard input") : o.input;
  const std::string data = ReadInput(o.input);

  RawEntries raw;
  bool unique = o.unique;
  std::optional<int> keyLength = o.keyLength;
  if (dump) {
    DumpContents contents = ParseDump(data, source);
    raw = std::move(contents.entries);
    if (!contents.duplicates) unique = true;
    if (!keyLength) keyLength = contents.keyLength;
  } else {
    raw = ParseEntryText(data, source);
  }
  if (!keyLength) {
    const std::optional<size_t> common = raw.CommonKeyLength();
    if (!common)
      Fail(kExitUsage, source + ": " +
                           (raw.size() == 0 ? std::string("no entries to take the key length from")
                                            : std::string("keys differ in length")) +
                           "; give --key-length");
    keyLength = static_cast<int>(*common);
  }

  EntryTable table = FitEntries(raw, *keyLength, source);
  raw = RawEntries();
  table.SortStable(&progress);
  if (o.skipDuplicates && !unique)
    Fail(kExitUsage, "--skip-duplicates needs unique keys: give --unique too (or import a dump "
                     "without duplicates=1)");
  size_t dropped = 0;
  if (unique) {
    if (o.skipDuplicates) {
      dropped = table.DropDuplicates();
    } else if (const std::optional<size_t> d = table.FirstDuplicate()) {
      Fail(kExitUsage, source + ": lines " + std::to_string(table.Line(*d - 1)) + " and " +
                           std::to_string(table.Line(*d)) + " hold the same key \"" +
                           Escaped(table.Key(*d)) +
                           "\" and the index has unique keys (give --skip-duplicates to keep "
                           "the first of each key)");
    }
  }
  const BuildSummary summary = BuildIndex(dest, table, unique, o.fill, &progress);
  dest.Commit();
  std::printf("%s: %s imported (key length %d%s), %s, height %d\n", o.index.c_str(),
              Counted(static_cast<int64_t>(table.size()), "entry", "entries").c_str(), *keyLength,
              unique ? ", unique keys" : "", Counted(summary.nodes, "node", "nodes").c_str(),
              summary.height);
  if (dropped > 0)
    std::printf("%s: %zu entries skipped: their key was already present\n", o.index.c_str(), dropped);
  return kExitOk;
}

}  // namespace

void AddTransferCommands(CLI::App& app, Commands& out) {
  auto o = std::make_shared<TransferOptions>();
  const std::vector<std::string> formats{"text", "dump"};

  CLI::App* exp = app.add_subcommand("export", "Write every entry, in key order, to standard output");
  exp->add_option("INDEX", o->index, "Index file")->required();
  exp->add_option("--format", o->format,
                  "text: KEY<TAB>RECORD lines; dump: the portable dump that db_load and "
                  "mdb_load read")
      ->check(CLI::IsMember(formats));
  AddNoLockFlag(exp, o->noLock);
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
  imp->add_flag("--force", o->force, "Replace an existing index file (never any other file)");
  imp->footer("Shorter keys are padded with blanks; a longer key is refused. Equal keys keep "
              "their input order.\nExample: karvo import words.idx words.tsv --key-length 12");
  out.push_back({imp, [o] { return RunImport(*o); }});
}

}  // namespace karvo::tool
