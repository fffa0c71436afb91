// export and import: the whole index as text lines or as a portable dump,
// and a new index built bottom-up from either.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "bulk_build.h"
#include "commands.h"
#include "input.h"
#include "progress.h"
#include "signals.h"
#include "sorted_runs.h"
#include "temporary.h"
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
// (scripts/bench-tool.sh measures both; docs/cli.md has the figures).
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
  const toolkit::HeaderFields h = index.header();
  const toolkit::Geometry g = index.geometry();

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
          text += std::to_string(toolkit::GetI32(record, 0));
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

// The input of import, read a line at a time, fitted to one key length as
// it comes and gathered in sorted runs: memory stays bounded for any input.
// The key length is the one given (the option, the index appended to, a
// dump's karvo_key_length line), else the length every key has. Entries are
// counted against what one index file holds as they are read, so that an
// input that cannot fit is refused before it is read in full.
class ImportInput {
 public:
  ImportInput(const TransferOptions& o, std::string directory, Progress& progress)
      : o_(o), directory_(std::move(directory)), progress_(progress) {}

  // Reads the whole input. `keyLength` and `room` (the entries that still
  // fit, when known before) come from the index appended to.
  void Read(std::optional<int> keyLength, std::optional<int64_t> room, const std::string& source) {
    source_ = source;
    room_ = room;
    LineReader lines(o_.input, source);
    const EntryVisitor visit = [&](std::string_view key, int32_t record, uint64_t line) {
      Take(key, record, line);
    };
    if (o_.format == "dump") {
      const DumpHeader header = ReadDumpHeader(lines);
      dumpUnique_ = !header.duplicates;
      if (!keyLength) keyLength = header.keyLength;
      if (keyLength) Start(*keyLength);
      ReadDumpData(lines, header, visit);
    } else {
      if (keyLength) Start(*keyLength);
      if (o_.numberLines)
        ReadNumberedLines(lines, o_.cutLongKeys, visit);
      else
        ReadEntryText(lines, o_.cutLongKeys, visit);
    }
    if (!runs_) {
      if (common_)
        Fail(kExitUsage, source + ": every key is longer than the longest key length, 501; give "
                                  "--key-length");
      Fail(kExitUsage, source + ": no entries to take the key length from; give --key-length");
    }
  }

  SortedRuns& runs() { return *runs_; }
  int keyLength() const { return keyLength_; }
  size_t cut() const { return cut_; }
  bool dumpUnique() const { return dumpUnique_; }

 private:
  void Start(int keyLength) {
    keyLength_ = keyLength;
    runs_.emplace(directory_, o_.index, keyLength, &progress_);
    geometry_ = toolkit::NewGeometry(keyLength);
    keyRecord_.assign(static_cast<size_t>(keyLength) + toolkit::kRecordLength, 0);
    // With --skip-duplicates the count that matters is known only once the
    // duplicates are gone; the build's plan refuses what cannot fit then.
    if (!room_) room_ = MostEntries(keyLength, o_.fill);
    if (o_.skipDuplicates) room_.reset();
  }

  void Take(std::string_view key, int32_t record, uint64_t line) {
    if (!runs_) {
      // No key length given: every key must have the first one's.
      if (common_ && *common_ != key.size())
        Fail(kExitUsage, source_ + ": keys differ in length; give --key-length");
      common_ = key.size();
      if (key.size() > static_cast<size_t>(toolkit::kMaxKeyLength)) return;
      Start(static_cast<int>(key.size()));
    } else if (common_ && *common_ != key.size()) {
      Fail(kExitUsage, source_ + ": keys differ in length; give --key-length");
    }
    const size_t length = static_cast<size_t>(keyLength_);
    if (key.size() > length) {
      if (!o_.cutLongKeys)
        FailLine(source_, line,
                 "key is " + Counted(static_cast<int64_t>(key.size()), "byte", "bytes") +
                     ", longer than the key length " + std::to_string(keyLength_));
      ++cut_;
    }
    if (room_ && static_cast<int64_t>(runs_->size()) >= *room_)
      FailLine(source_, line,
               "the index is full: one index file holds at most " +
                   std::to_string(MostEntries(keyLength_, o_.fill)) + " entries of key length " +
                   std::to_string(keyLength_) +
                   (o_.fill < 100 ? " at --fill " + std::to_string(o_.fill) : std::string()) +
                   "; nothing was imported");
    const toolkit::Key fitted = toolkit::FitKey(geometry_, key);
    std::memcpy(keyRecord_.data(), fitted.bytes.data(), length);
    toolkit::PutI32(keyRecord_, keyLength_, record);
    runs_->Add(keyRecord_, line);
  }

  const TransferOptions& o_;
  std::string directory_;
  Progress& progress_;
  std::string source_;
  std::optional<SortedRuns> runs_;
  int keyLength_ = -1;
  toolkit::Geometry geometry_;    // of the new index, once keyLength_ is known
  std::optional<size_t> common_;  // the length of every key, when none was given
  std::optional<int64_t> room_;
  std::vector<uint8_t> keyRecord_;
  size_t cut_ = 0;
  bool dumpUnique_ = false;
};

// Entries in key order on their way into an index of unique keys: refuses
// a key met twice, naming both lines (line 0: an entry already in the
// index), or with --skip-duplicates keeps the first of each and counts the
// rest. Returns whether the entry is kept.
class UniqueCheck {
 public:
  UniqueCheck(const TransferOptions& o, const std::string& source, int keyLength)
      : o_(o), source_(source), last_(static_cast<size_t>(keyLength)) {}
  bool Keep(std::span<const uint8_t> keyRecord, uint64_t line) {
    const std::span<const uint8_t> key = keyRecord.first(last_.size());
    const bool repeat = have_ && std::equal(key.begin(), key.end(), last_.begin());
    if (!repeat) {
      std::copy(key.begin(), key.end(), last_.begin());
      have_ = true;
      lastLine_ = line;
      return true;
    }
    if (!o_.skipDuplicates) {
      const std::string shown = "\"" + Escaped(key) + "\"";
      const std::string where =
          lastLine_ == 0
              ? "line " + std::to_string(line) + ": key " + shown + " is already in the index"
              : "lines " + std::to_string(lastLine_) + " and " + std::to_string(line) +
                    " hold the same key " + shown;
      Fail(kExitUsage, source_ + ": " + where +
                           " and the index has unique keys (give --skip-duplicates to keep the "
                           "first of each key)");
    }
    ++dropped_;
    return false;
  }
  size_t dropped() const { return dropped_; }

 private:
  const TransferOptions& o_;
  const std::string& source_;
  std::vector<uint8_t> last_;
  bool have_ = false;
  uint64_t lastLine_ = 0;
  size_t dropped_ = 0;
};

// Builds `runs` into dest: one pass to count what a unique index keeps (its
// duplicates refused or dropped), one to build.
struct Built {
  BuildSummary summary;
  int64_t entries = 0;
  size_t dropped = 0;
};
Built BuildFromRuns(Destination& dest, SortedRuns& runs, int keyLength, bool unique,
                    const TransferOptions& o, const std::string& source, Progress& progress) {
  Built built;
  built.entries = static_cast<int64_t>(runs.size());
  if (unique) {
    UniqueCheck check(o, source, keyLength);
    runs.Merge([&](std::span<const uint8_t> kr, uint64_t line) { (void)check.Keep(kr, line); });
    built.dropped = check.dropped();
    built.entries -= static_cast<int64_t>(built.dropped);
  }
  TreeBuilder builder(dest, keyLength, unique, o.fill, built.entries, &progress);
  UniqueCheck check(o, source, keyLength);
  runs.Merge([&](std::span<const uint8_t> kr, uint64_t line) {
    if (!unique || check.Keep(kr, line)) builder.Add(kr);
  });
  built.summary = builder.Finish();
  return built;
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
  if (std::filesystem::exists(toolkit::JournalPath(path), ec)) return true;
  toolkit::File file;
  if (toolkit::FileOpenForReading(path.c_str(), file) != toolkit::FileStatus::kOk) return false;
  toolkit::Block header{};
  int64_t length = 0;
  const bool marked = toolkit::FileLength(file, length) &&
                      toolkit::ReadHeaderBlock(file, length, header) &&
                      toolkit::SignatureAccepted(header) && toolkit::HasOpenMark(header);
  toolkit::FileClose(file);
  return marked;
}

// Adds the input's entries, in key order, through the library, all in one
// transaction: they reach the index together or, when a change or the
// commit fails, a signal comes or the process dies, none of them does. For
// a unique index a key already present is refused before anything is added,
// or with --skip-duplicates passed over (the library refuses it).
size_t AppendThroughLibrary(const TransferOptions& o, ImportInput& in, bool unique,
                            const std::string& source, Progress& progress, size_t& dropped) {
  DeferSignals signals;
  OpenedIndex index(o.index, Access::kChange, o.wait);
  toolkit::IndexFile& t = index.file();
  const int keyLength = in.keyLength();
  auto keyOf = [&](std::span<const uint8_t> kr) {
    const std::span<const uint8_t> k = kr.first(static_cast<size_t>(keyLength));
    return FitBytes(index, {reinterpret_cast<const char*>(k.data()), k.size()});
  };
  if (unique && !o.skipDuplicates) {
    // Checked in full before anything is added: a key the input holds twice,
    // and a key the index holds already.
    UniqueCheck twice(o, source, keyLength);
    in.runs().Merge([&](std::span<const uint8_t> kr, uint64_t line) {
      (void)twice.Keep(kr, line);
      if (index.Unwritten()) return;
      int32_t record = 0;
      const toolkit::Status found = t.Find(keyOf(kr), record);
      if (found.failed()) index.FailEngine("searching");
      if (found.yes())
        Fail(kExitUsage, source + ": line " + std::to_string(line) + ": key \"" +
                             Escaped(kr.first(static_cast<size_t>(keyLength))) +
                             "\" is already in the index and the index has unique keys (give "
                             "--skip-duplicates to keep the first of each key)");
    });
  }
  progress.Begin("adding", in.runs().size());
  size_t done = 0, seen = 0;
  constexpr const char* kNothingAppended = "; nothing was appended";
  const auto interrupted = [&] {
    t.Rollback();
    progress.End();
    index.Close();
    std::fprintf(stderr, "karvo: %s: interrupted%s\n", o.index.c_str(), kNothingAppended);
    signals.Resend();
  };
  if (t.Begin().failed()) index.FailEngine("beginning the append", kNothingAppended);
  in.runs().Merge([&](std::span<const uint8_t> kr, uint64_t) {
    if (signals.Pending() != 0) interrupted();
    const toolkit::Status added = t.Add(keyOf(kr), toolkit::GetI32(kr, keyLength));
    // The failure has rolled the transaction back.
    if (added.failed()) index.FailEngine("adding the entry", kNothingAppended);
    if (added.yes())
      ++done;
    else
      ++dropped;
    progress.Update(++seen);
  });
  if (signals.Pending() != 0) interrupted();
  progress.End();
  if (t.Commit().failed()) index.FailEngine("committing the entries", kNothingAppended);
  index.Sync();
  index.Close();
  if (signals.Pending() != 0) {
    // It came while the commit wrote them.
    std::fprintf(stderr, "karvo: %s: interrupted once the %s had been appended\n", o.index.c_str(),
                 Counted(static_cast<int64_t>(done), "entry", "entries").c_str());
    signals.Resend();
  }
  return done;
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
  if (!toolkit::FileLength(held.file, held.length)) FailFile(o.index, "its length cannot be found");
  const toolkit::HeaderFields h = ReadUsableHeader(o.index, held);
  const bool unique = h.uniqueKeys != 0;
  if (o.keyLength && *o.keyLength != h.keyLength)
    Fail(kExitUsage, o.index + ": --key-length " + std::to_string(*o.keyLength) +
                         " differs from the index's key length " + std::to_string(h.keyLength));
  if (o.unique && !unique)
    Fail(kExitUsage, o.index + ": --unique, but the index allows repeated keys");
  if (o.skipDuplicates && !unique)
    Fail(kExitUsage,
         "--skip-duplicates needs unique keys, and " + o.index + " allows repeated keys");

  const int64_t present = std::max<int32_t>(h.keyCount, 0);
  // The room left in the densest file of this key length: what can never
  // fit is refused while the input is read.
  const int64_t room = std::max<int64_t>(MostEntries(h.keyLength, 100) - present, 0);
  ImportInput in(o, DirectoryOf(o.index), progress);
  in.Read(h.keyLength, room, source);
  size_t dropped = 0;

  // The summary, written once the index stands; a summary that cannot be
  // written ends the subcommand with exit 2, as any other output.
  Output out;
  const int64_t added = static_cast<int64_t>(in.runs().size());
  if (added * kAppendThroughLibraryDivisor <= present) {
    dest.reset();  // the library takes the lock
    const size_t done = AppendThroughLibrary(o, in, unique, source, progress, dropped);
    out.text() += o.index + ": " + Counted(static_cast<int64_t>(done), "entry", "entries") +
                  " appended through the library\n";
  } else {
    // The index's entries first, so that they stand before the input's
    // among equal keys; then the input, already in key order.
    SortedRuns all(DirectoryOf(o.index), o.index, h.keyLength, &progress);
    TreeWalker walker(held, toolkit::GeometryOf(h));
    std::vector<uint8_t> last;
    bool sorted = true;
    walker.WalkTree(
        h.rootNode,
        [&](std::span<const uint8_t> keyRecord, int32_t, int) {
          const auto key = keyRecord.first(static_cast<size_t>(h.keyLength));
          if (!last.empty() || all.size() > 0)
            sorted = sorted && !std::lexicographical_compare(key.begin(), key.end(), last.begin(),
                                                             last.end());
          last.assign(key.begin(), key.end());
          all.Add(keyRecord, 0);
        },
        {}, /*stopAtSkip=*/true);
    if (!walker.skipped().empty() || !sorted)
      FailFile(o.index, "the index is damaged, and a rebuild would lose entries; run karvo check "
                        "(and karvo repair)");
    const int64_t existing = static_cast<int64_t>(all.size());
    in.runs().Merge([&](std::span<const uint8_t> kr, uint64_t line) { all.Add(kr, line); });
    const Built built = BuildFromRuns(*dest, all, h.keyLength, unique, o, source, progress);
    dest->Commit();
    dropped += built.dropped;
    out.text() += o.index + ": " + Counted(built.entries - existing, "entry", "entries") +
                  " appended by a rebuild: " + Counted(built.entries, "entry", "entries") + ", " +
                  Counted(built.summary.nodes, "node", "nodes") + ", height " +
                  std::to_string(built.summary.height) + "\n";
  }
  ReportCutAndSkipped(out.text(), o, in.cut(), h.keyLength, dropped);
  out.Flush();
  return kExitOk;
}

int RunImport(const TransferOptions& o) {
  const bool dump = o.format == "dump";
  if (o.fill < 50 || o.fill > 100) Fail(kExitUsage, "--fill must be 50 to 100 (percent)");
  if (o.keyLength && (*o.keyLength < 0 || *o.keyLength > toolkit::kMaxKeyLength))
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
  ImportInput in(o, DirectoryOf(o.index), progress);
  in.Read(o.keyLength, std::nullopt, source);
  const bool unique = o.unique || (dump && in.dumpUnique());
  if (o.skipDuplicates && !unique)
    Fail(kExitUsage, "--skip-duplicates needs unique keys: give --unique too (or import a dump "
                     "without duplicates=1)");
  const Built built = BuildFromRuns(dest, in.runs(), in.keyLength(), unique, o, source, progress);
  dest.Commit();
  // A summary that cannot be written ends the subcommand with exit 2 (the
  // new index stands, committed above).
  Output out;
  out.text() += o.index + ": " + Counted(built.entries, "entry", "entries") +
                " imported (key length " + std::to_string(in.keyLength()) +
                (unique ? ", unique keys" : "") + "), " +
                Counted(built.summary.nodes, "node", "nodes") + ", height " +
                std::to_string(built.summary.height) + "\n";
  ReportCutAndSkipped(out.text(), o, in.cut(), in.keyLength(), built.dropped);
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
