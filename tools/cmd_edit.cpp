// create, add, delete, find: one change or look-up through the library's
// engine, on an index opened with its lock (find: read-only, with the shared
// lock), or a batch of them read from a file or standard input in one
// process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bulk_build.h"
#include "commands.h"
#include "held_text.h"
#include "input.h"
#include "progress.h"
#include "signals.h"
#include "temporary.h"
#include "text_format.h"
#include "tool.h"

namespace karvo::tool {
namespace {

struct EditOptions {
  std::string index;
  std::optional<std::string> key;
  std::optional<std::string> record;
  int keyLength = -1;
  bool unique = false;
  bool force = false;
  bool all = false;
  std::string batch;  // file of keys or KEY<TAB>RECORD lines; "-" is standard input
  bool keepGoing = false;
  // How a batch of changes reaches the file: the whole batch in one
  // transaction, or in groups of so many lines or milliseconds.
  bool atomic = false;
  std::optional<int> groupLines;  // default kGroupLines
  std::optional<int> groupMs;     // default kGroupMs; 0: no time limit
  bool cutLongKeys = false;       // find: look up a long key's first key-length bytes
  KeyStyle style;
  OpenWait wait;
};

// Besides the engine call, this value decides in RunBatch how the index is opened, whether a line
// needs a record number, whether a long key is refused and how the results are worded.
enum class Change { kFind, kAdd, kDelete };

// Why a key is not stored as given: longer than the key length it would be
// cut, which the tool never does silently. Empty when it fits.
std::string TooLong(const OpenedIndex& index, const std::string& bytes, std::string_view text) {
  // The length that counts is that of the unescaped bytes, while the message quotes the text as
  // typed. With key length 2, the text a\x20 has five characters but only two bytes, and so fits.
  const int keyLength = index.geometry().keyLength;
  if (bytes.size() <= static_cast<size_t>(keyLength)) return "";
  return "key \"" + std::string(text) + "\" is " +
         Counted(static_cast<int64_t>(bytes.size()), "byte", "bytes") +
         ", longer than the index's key length " + std::to_string(keyLength);
}

toolkit::Key StoredKey(OpenedIndex& index, const std::string& text) {
  const std::string bytes = KeyArgument(text, "key");
  if (const std::string problem = TooLong(index, bytes, text); !problem.empty())
    Fail(kExitUsage, index.path() + ": " + problem);
  return FitBytes(index, bytes);
}

std::string Shown(const toolkit::Key& key) { return Escaped(key.View()); }

int RunCreate(const EditOptions& o) {
  if (o.keyLength < 0 || o.keyLength > toolkit::kMaxKeyLength)
    Fail(kExitUsage,
         "--key-length " + std::to_string(o.keyLength) + ": the key length must be 0 to 501");
  Destination dest(o.index, o.force, o.wait);
  BuildIndex(dest, EntryTable(o.keyLength), o.unique, kDefaultFillPercent, nullptr);
  dest.Commit();
  return kExitOk;
}

// The arguments that a subcommand without --batch needs, and none with it.
void RequireArguments(const EditOptions& o, const char* sub, bool record) {
  const char* what = record ? "KEY and RECORD" : "KEY";
  if (!o.batch.empty()) {
    if (o.key || o.record)
      Fail(kExitUsage, std::string(sub) + ": give " + what + " or --batch, not both");
    if (o.atomic && o.keepGoing)
      Fail(kExitUsage, std::string(sub) +
                           ": --atomic applies nothing when a line is bad, so --keep-going does "
                           "not go with it");
    if (o.atomic && (o.groupLines || o.groupMs))
      Fail(kExitUsage, std::string(sub) +
                           ": --atomic makes the whole batch one transaction; --group and "
                           "--group-ms set the groups of a batch without it");
    return;
  }
  if (!o.key)
    Fail(kExitUsage, std::string(sub) + ": " + what + (record ? " are" : " is") +
                         " required (or --batch FILE)");
  if (record && !o.record)
    Fail(kExitUsage, std::string(sub) + ": RECORD is required (or --batch FILE)");
  if (o.keepGoing || o.style.trim || o.style.raw || o.atomic || o.groupLines || o.groupMs)
    Fail(kExitUsage, std::string(sub) +
                         ": --keep-going, --trim, --raw, --atomic and --group belong to --batch");
}

// Adds or deletes one entry: yes() when it took effect, ran() but not
// yes() when the key is present in a unique index or there is no such
// entry, failed() when the library failed.
toolkit::Status ChangeEntry(OpenedIndex& index, Change change, const toolkit::Key& key,
                            int32_t record) {
  return change == Change::kAdd ? index.file().Add(key, record) : index.file().Delete(key, record);
}

const char* Doing(Change change) {
  return change == Change::kAdd ? "adding the entry" : "deleting the entry";
}

// Adds or deletes one entry as a change of its own; true when it took
// effect. A failure ends the subcommand.
bool Apply(OpenedIndex& index, Change change, const toolkit::Key& key, int32_t record) {
  const toolkit::Status outcome = ChangeEntry(index, change, key, record);
  if (outcome.failed()) index.FailEngine(Doing(change));
  return outcome.yes();
}

int RunAddOrDelete(const EditOptions& o, Change change) {
  OpenedIndex index(o.index, Access::kChange, o.wait);
  const toolkit::Key key = StoredKey(index, *o.key);
  const int32_t record = RecordArgument(*o.record);
  const bool done = Apply(index, change, key, record);
  index.Sync();
  index.Close();
  if (done) return kExitOk;
  if (change == Change::kAdd)
    std::fprintf(stderr, "karvo: %s: key \"%s\" is already present and the index has unique keys\n",
                 o.index.c_str(), Shown(key).c_str());
  else
    std::fprintf(stderr, "karvo: %s: no entry with key \"%s\" and record number %d\n",
                 o.index.c_str(), Shown(key).c_str(), record);
  return kExitNotFound;
}

// Appends the record number of the first entry with the key, and with `all`
// those of every other one, separated by blanks; false when there is none.
bool AppendFound(OpenedIndex& index, const toolkit::Key& key, bool all, std::string& out) {
  toolkit::IndexFile& f = index.file();
  int32_t record = -1;
  if (index.Unwritten()) return false;
  const toolkit::Status found = f.Find(key, record);
  if (found.failed()) index.FailEngine("searching");
  if (!found.yes()) return false;
  out += std::to_string(record);
  const int64_t walkLimit = f.WalkLimit();
  for (int64_t steps = 0; all; ++steps) {
    if (steps > walkLimit)
      Fail(kExitUsage, index.path() + ": the walk does not end; run karvo check");
    if (!f.MoveNext()) index.FailEngine("stepping to the next entry");
    if (!f.Positioned() || toolkit::CompareKeys(f.CurrentKey(), key.View()) != 0) break;
    out += ' ';
    out += std::to_string(f.CurrentRecord());
  }
  return true;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int RunFind(const EditOptions& o) {
  OpenedIndex index(o.index, Access::kRead, o.wait);
  const std::string bytes = KeyArgument(*o.key, "key");
  uint64_t cut = 0;
  const LookupKey key = LookupKeyOf(index, bytes, o.cutLongKeys, cut);
  NoteCutKeys(index, cut, bytes);
  Output out;
  if (key.longer || !AppendFound(index, key.fitted, o.all, out.text())) {
    index.Close();
    if (key.longer)
      std::fprintf(stderr,
                   "karvo: %s: key \"%s\" not found: it is %s, longer than the index's key length "
                   "%d, so no key equals it (--cut-long-keys looks up its first %d bytes)\n",
                   o.index.c_str(), Escaped(bytes).c_str(),
                   Counted(static_cast<int64_t>(bytes.size()), "byte", "bytes").c_str(),
                   index.geometry().keyLength, index.geometry().keyLength);
    else
      std::fprintf(stderr, "karvo: %s: key \"%s\" not found\n", o.index.c_str(),
                   Shown(key.fitted).c_str());
    return kExitNotFound;
  }
  for (char& c : out.text()) {
    if (c == ' ') c = '\n';
  }
  out.text() += '\n';
  out.Flush();
  index.Close();
  return kExitOk;
}

// One line of a batch: the key text, and for add and delete the record
// number after a tab. Returns what is wrong with it, or "".
std::string ParseBatchLine(std::string_view line, Change change, std::string_view& keyText,
                           int32_t& record) {
  // Lines of a file with CRLF ends keep the carriage return after the split at the newline; left
  // in place, it would become part of the key or of the record number.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t tab = line.find('\t');
  // Without a tab, the position is npos and substr takes the whole line as the key. An empty line
  // is thus a look-up of the empty key for find, but a bad line for add and delete. The key is a
  // view into the caller's line and is still escaped.
  keyText = line.substr(0, tab);
  if (change == Change::kFind) return "";  // what follows a tab is passed over
  if (tab == std::string_view::npos) return "no tab between the key and the record number";
  if (!ParseRecordNumber(line.substr(tab + 1), record))
    return "record number \"" + Escaped(line.substr(tab + 1)) +
           "\" is not a whole number from -2147483648 to 2147483647";
  return "";
}

// The result field of a batch's line in progress. When the look-up or the
// change fails and ends the batch, it becomes "failed" and the line is
// ended, so that standard output holds whole lines only.
class ResultField {
 public:
  explicit ResultField(std::string& text) : text_(text), at_(text.size()) {}
  ~ResultField() {
    if (written_) return;
    text_.resize(at_);
    text_ += "failed\n";
  }
  ResultField(const ResultField&) = delete;
  ResultField& operator=(const ResultField&) = delete;
  void Written() { written_ = true; }

 private:
  std::string& text_;
  size_t at_;
  bool written_ = false;
};

// The start of a change's result line, KEY<TAB>RECORD<TAB>, and its end.
void AppendChangeStart(std::string& t, const toolkit::Key& key, int32_t record, KeyStyle style) {
  AppendKey(t, key.View(), style);
  t += '\t';
  t += std::to_string(record);
  t += '\t';
}
void AppendOutcome(std::string& t, Change change, bool done) {
  t += change == Change::kAdd ? (done ? "added" : "present") : (done ? "deleted" : "not found");
  t += '\n';
}

// What a batch with --atomic says when it stops before its end.
constexpr const char* kNothingApplied = "nothing of the batch was applied (--atomic)";

// Lines a group of a batch takes at most, and how long it stays open, by
// default: a commit per thousand lines costs little beside the lines, and a
// batch whose lines come slowly still commits every second.
constexpr int kGroupLines = 1000;
constexpr int kGroupMs = 1000;

// A line of a group, kept until the group is committed so that the group
// can be done again: a change, or (--keep-going) a bad line's error line.
struct GroupLine {
  std::string key;  // the fitted key's bytes
  int32_t record = 0;
  std::string error;  // the whole result line of a bad line; empty for a change
};

// The changes of a batch, and when they reach the file. Without --atomic
// the lines go in groups, each one transaction of at most so many lines or
// milliseconds; with it the whole batch is one. The result line of a change
// is printed only once its transaction is committed, so that a batch that is
// killed never reports a line it lost, and whatever stops a batch, the lines
// printed are exactly those that took effect.
class BatchChanges {
 public:
  BatchChanges(OpenedIndex& index, Output& out, const EditOptions& o, Change change)
      : index_(index),
        out_(out),
        change_(change),
        style_(o.style),
        atomic_(o.atomic),
        groupLines_(static_cast<size_t>(o.groupLines.value_or(kGroupLines))),
        groupTime_(o.groupMs.value_or(kGroupMs)),
        held_(DirectoryOf(index.path()), index.path()) {}

  // Does line `line`'s change in the transaction, its result held. With
  // --atomic a failure ends the subcommand with nothing applied. Without it
  // the failure has rolled the group back: its lines before this one are
  // done again (as a group, or one change at a time when that fails too),
  // then this one as a change of its own, so that the results end as one
  // change at a time would leave them: every line before the failing one
  // done and printed, and that one "failed".
  void Apply(const toolkit::Key& key, int32_t record, uint64_t line) {
    toolkit::IndexFile& f = index_.file();
    toolkit::Status outcome = f.InTransaction() ? toolkit::Status::Yes() : f.Begin();
    if (!outcome.failed()) outcome = ChangeEntry(index_, change_, key, record);
    if (outcome.failed()) {
      if (atomic_)
        index_.FailEngine(std::string(Doing(change_)) + " of line " + std::to_string(line),
                          std::string("; ") + kNothingApplied);
      const std::vector<GroupLine> before = TakeGroup();
      if (!GroupAgain(before)) OneAtATime(before);
      DoAlone(key, record);
      return;
    }
    Hold(key, record, outcome.yes());
  }

  // A bad line passed over (--keep-going): its error line, held in order.
  void PassOver(std::string errorLine) {
    held_.text() += errorLine;
    held_.Spill();
    if (atomic_) return;
    if (lines_.empty()) groupStart_ = std::chrono::steady_clock::now();
    lines_.push_back({"", 0, std::move(errorLine)});
  }

  // After each line: commits a group that is full or has been open long
  // enough.
  void LineDone() {
    if (atomic_ || lines_.empty()) return;
    if (lines_.size() >= groupLines_ ||
        (groupTime_.count() > 0 && std::chrono::steady_clock::now() - groupStart_ >= groupTime_))
      Commit();
  }

  // Before the batch waits for more of its input (a pipe): the group so far
  // is committed and printed, so that it does not wait with it.
  void BeforeWaiting() {
    if (atomic_ || lines_.empty()) return;
    Commit();
    out_.Flush();
  }

  // Commits every line held and prints their results. When the commit
  // fails nothing of the transaction is in the file: with --atomic that ends
  // the subcommand, else the group's lines are done one change at a time.
  void Commit() {
    toolkit::IndexFile& f = index_.file();
    if (f.InTransaction() && f.Commit().failed()) {
      if (atomic_) index_.FailEngine("committing the batch", std::string("; ") + kNothingApplied);
      OneAtATime(TakeGroup());
      return;
    }
    Release();
  }

  // Forgets every line held, and the index is as before their transaction.
  void RollBack() {
    index_.file().Rollback();
    (void)TakeGroup();
  }

  // Lines printed that found nothing to do (the key present, no such entry).
  uint64_t missed() const { return missed_; }

 private:
  void Hold(const toolkit::Key& key, int32_t record, bool done) {
    std::string& t = held_.text();
    AppendChangeStart(t, key, record, style_);
    AppendOutcome(t, change_, done);
    held_.Spill();
    if (!done) ++heldMissed_;
    if (atomic_) return;
    if (lines_.empty()) groupStart_ = std::chrono::steady_clock::now();
    lines_.push_back(
        {std::string(reinterpret_cast<const char*>(key.bytes.data()), key.View().size()), record,
         ""});
  }

  // The group's lines, its results forgotten.
  std::vector<GroupLine> TakeGroup() {
    held_.Drop();
    heldMissed_ = 0;
    return std::exchange(lines_, {});
  }

  void Release() {
    held_.Release(out_);
    missed_ += heldMissed_;
    heldMissed_ = 0;
    lines_.clear();
  }

  // Does the lines again as one transaction and prints their results; false
  // (nothing done) when a change or the commit failed.
  bool GroupAgain(const std::vector<GroupLine>& lines) {
    toolkit::IndexFile& f = index_.file();
    if (f.Begin().failed()) return false;
    for (const GroupLine& l : lines) {
      if (!l.error.empty()) {
        PassOver(l.error);
        continue;
      }
      const toolkit::Key key = FitBytes(index_, l.key);
      const toolkit::Status outcome = ChangeEntry(index_, change_, key, l.record);
      if (outcome.failed()) {
        (void)TakeGroup();
        return false;
      }
      Hold(key, l.record, outcome.yes());
    }
    if (f.Commit().failed()) {
      (void)TakeGroup();
      return false;
    }
    Release();
    return true;
  }

  void OneAtATime(const std::vector<GroupLine>& lines) {
    for (const GroupLine& l : lines) {
      if (l.error.empty())
        DoAlone(FitBytes(index_, l.key), l.record);
      else
        out_.text() += l.error;
      out_.MaybeFlush();
    }
  }

  // One line as a change of its own, its result printed at once; a failure
  // ends the subcommand, the line's result then "failed".
  void DoAlone(const toolkit::Key& key, int32_t record) {
    std::string& t = out_.text();
    AppendChangeStart(t, key, record, style_);
    ResultField result(t);
    const bool done = tool::Apply(index_, change_, key, record);
    if (!done) ++missed_;
    AppendOutcome(t, change_, done);
    result.Written();
  }

  OpenedIndex& index_;
  Output& out_;
  Change change_;
  KeyStyle style_;
  bool atomic_;
  size_t groupLines_;
  std::chrono::milliseconds groupTime_;
  std::chrono::steady_clock::time_point groupStart_;  // of the group's first line
  HeldText held_;
  std::vector<GroupLine> lines_;  // of the group, without --atomic
  uint64_t heldMissed_ = 0;
  uint64_t missed_ = 0;
};

// Many look-ups or changes in one process: one result line per input line,
// in input order. A bad line ends the batch (the lines before it have taken
// effect; with --atomic none has) or, with --keep-going, gets an error line
// and the batch goes on.
int RunBatch(const EditOptions& o, Change change) {
  const std::string source = o.batch == "-" ? std::string("standard input") : o.batch;
  // A signal lets the change in progress finish and the header be written;
  // declared first, so the index is closed before the signal ends the process.
  DeferSignals signals;
  OpenedIndex index(o.index, change == Change::kFind ? Access::kRead : Access::kChange, o.wait);
  // Read a line at a time: memory stays the same for any number of lines.
  LineReader lines(o.batch, source);
  Progress progress;
  progress.Begin(change == Change::kFind  ? "finding"
                 : change == Change::kAdd ? "adding"
                                          : "deleting",
                 progress.shown() ? lines.CountLines() : 0);
  Output out;
  std::optional<BatchChanges> changes;
  if (change != Change::kFind) changes.emplace(index, out, o, change);
  std::string keyBytes;
  uint64_t bad = 0, missed = 0, line = 0, cut = 0;
  std::string_view text;
  // Before the batch stops early: the lines done so far committed and
  // printed, or with --atomic none of them.
  const auto stop = [&] {
    if (changes && o.atomic)
      changes->RollBack();
    else if (changes)
      changes->Commit();
    progress.End();
    out.Flush();
  };
  const auto before = [&](uint64_t lines) {
    return o.atomic && changes ? std::string(kNothingApplied)
                               : "the " + std::to_string(lines) + " lines before it took effect";
  };
  const auto interrupted = [&] {
    stop();
    index.Close();
    std::fprintf(stderr, "karvo: %s: interrupted before line %llu; %s\n", source.c_str(),
                 static_cast<unsigned long long>(line) + 1, before(line).c_str());
    signals.Resend();
  };
  for (;;) {
    if (signals.Pending() != 0) interrupted();
    const bool waits = !lines.LineAtHand();
    if (waits && changes) changes->BeforeWaiting();
    if (waits && !changes) index.LetGoWhileWaiting();
    bool more = false;
    try {
      more = lines.Next(text);
    } catch (const Failure& f) {
      stop();
      if (o.atomic && changes) Fail(f.code(), f.what() + std::string("; ") + kNothingApplied);
      throw;
    }
    if (!more) break;
    if (waits && !changes) index.HoldAgain();
    ++line;
    std::string_view keyText;
    int32_t record = 0;
    std::string problem = ParseBatchLine(text, change, keyText, record);
    keyBytes.clear();
    if (problem.empty()) {
      if (const char* p = Unescape(keyText, keyBytes))
        problem = p;
      else if (change != Change::kFind)
        problem = TooLong(index, keyBytes, keyText);
    }
    std::string& t = out.text();
    if (!problem.empty()) {
      ++bad;
      if (!o.keepGoing) {
        stop();
        index.Sync();
        const std::string where = source + ": line " + std::to_string(line) + ": " + problem;
        if (o.atomic) Fail(kExitUsage, where + "; stopped there: " + kNothingApplied);
        Fail(kExitUsage, where + "; stopped there (" + before(line - 1) +
                             "; --keep-going passes bad lines over)");
      }
      const std::string error = "error: line " + std::to_string(line) + ": " + problem + "\n";
      if (changes)
        changes->PassOver(error);
      else
        t += error;
    } else if (change == Change::kFind) {
      // A long key is printed as given: it is what was not found.
      const LookupKey key = LookupKeyOf(index, keyBytes, o.cutLongKeys, cut);
      AppendKey(t, key.longer ? Bytes(keyBytes) : key.fitted.View(), o.style);
      t += '\t';
      ResultField result(t);
      if (key.longer || !AppendFound(index, key.fitted, o.all, t)) {
        t += "not found";
        ++missed;
      }
      t += '\n';
      result.Written();
    } else {
      changes->Apply(FitBytes(index, keyBytes), record, line);
    }
    if (changes) changes->LineDone();
    out.MaybeFlush();
    progress.Update(line);
  }
  // A signal after the last line still finds the batch not yet committed.
  if (signals.Pending() != 0) interrupted();
  if (changes) {
    changes->Commit();
    missed += changes->missed();
  }
  progress.End();
  out.Flush();
  NoteCutKeys(index, cut, "");
  index.Sync();
  index.Close();
  if (signals.Pending() != 0) {
    // It came while the last lines were committed.
    std::fprintf(stderr, "karvo: %s: interrupted as the batch ended; its lines took effect\n",
                 source.c_str());
    signals.Resend();
  }
  if (bad > 0) {
    std::fprintf(stderr, "karvo: %s: %llu of %llu lines were bad and passed over\n", source.c_str(),
                 static_cast<unsigned long long>(bad), static_cast<unsigned long long>(line));
    return kExitUsage;
  }
  return missed > 0 ? kExitNotFound : kExitOk;
}

// Shared by add, delete and find, whose lines differ in form; the lines argument puts the right
// form into the help text.
void AddBatchOptions(CLI::App* sub, EditOptions& o, const char* lines) {
  sub->add_option("--batch", o.batch,
                  std::string("Read ") + lines +
                      " lines from FILE (- for standard input) and "
                      "print one result line for each");
  sub->add_flag("--keep-going", o.keepGoing,
                "With --batch, print an error line for a bad line and go on (default: stop there)");
  AddKeyStyleFlags(sub, o.style);
}

// How a batch of changes reaches the file.
void AddCommitOptions(CLI::App* sub, EditOptions& o) {
  sub->add_flag("--atomic", o.atomic,
                "With --batch, apply the whole batch as one transaction: every line, or with a "
                "bad or failed line none");
  sub->add_option("--group", o.groupLines,
                  "With --batch, commit the changes in groups of at most N lines (default " +
                      std::to_string(kGroupLines) +
                      "); a line's result is printed once its group is in the index")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000));
  sub->add_option("--group-ms", o.groupMs,
                  "With --batch, commit a group once it has been open MS milliseconds (default " +
                      std::to_string(kGroupMs) + "; 0: no time limit)")
      ->type_name("MS")
      ->check(CLI::Range(0, 3600000));
}

}  // namespace

void AddEditCommands(CLI::App& app, Commands& out) {
  auto o = std::make_shared<EditOptions>();

  CLI::App* create = app.add_subcommand("create", "Create a new, empty index");
  create->add_option("INDEX", o->index, "Index file to create")->required();
  create->add_option("--key-length", o->keyLength, "Bytes of key in every entry, 0 to 501")
      ->required();
  create->add_flag("--unique", o->unique, "Refuse a key that is already present");
  create->add_flag("--force", o->force, "Replace an existing index file (never any other file)");
  AddWaitOption(create, o->wait);
  create->footer("Example: karvo create words.idx --key-length 12");
  out.push_back({create, [o] { return RunCreate(*o); }});

  CLI::App* add =
      app.add_subcommand("add", "Add one entry (or a batch): a key and its record number");
  add->add_option("INDEX", o->index, "Index file")->required();
  add->add_option("KEY", o->key, "Key text (escapes \\t \\n \\\\ \\xHH); padded with blanks");
  add->add_option("RECORD", o->record, "Record number, a 32-bit signed integer");
  AddBatchOptions(add, *o, "KEY<TAB>RECORD");
  AddCommitOptions(add, *o);
  AddWaitOption(add, o->wait);
  add->footer("A batch prints KEY<TAB>RECORD<TAB>added (or present) per line.\n"
              "Exit status 1: the index has unique keys and the key is present.\n"
              "Examples: karvo add words.idx apple 17\n"
              "          karvo add words.idx --batch new.tsv");
  out.push_back({add, [o] {
                   RequireArguments(*o, "add", true);
                   return o->batch.empty() ? RunAddOrDelete(*o, Change::kAdd)
                                           : RunBatch(*o, Change::kAdd);
                 }});

  CLI::App* del = app.add_subcommand("delete", "Delete the entry with this key and record number");
  del->add_option("INDEX", o->index, "Index file")->required();
  del->add_option("KEY", o->key, "Key text");
  del->add_option("RECORD", o->record, "Record number of the entry to delete");
  AddBatchOptions(del, *o, "KEY<TAB>RECORD");
  AddCommitOptions(del, *o);
  AddWaitOption(del, o->wait);
  del->footer("A batch prints KEY<TAB>RECORD<TAB>deleted (or not found) per line.\n"
              "Exit status 1: no such entry.\nExample: karvo delete words.idx apple 17");
  out.push_back({del, [o] {
                   RequireArguments(*o, "delete", true);
                   return o->batch.empty() ? RunAddOrDelete(*o, Change::kDelete)
                                           : RunBatch(*o, Change::kDelete);
                 }});

  CLI::App* find =
      app.add_subcommand("find", "Print the record number of the first entry with a key");
  find->add_option("INDEX", o->index, "Index file")->required();
  find->add_option("KEY", o->key, "Key text; fitted to the key length");
  find->add_flag("--all", o->all, "Print the record numbers of every entry with the key");
  find->add_flag("--cut-long-keys", o->cutLongKeys,
                 "Look up a key longer than the key length by its first key-length bytes (said "
                 "on standard error); without it such a key is never found");
  AddBatchOptions(find, *o, "KEY (or KEY<TAB>anything)");
  AddWaitOption(find, o->wait);
  AddNoLockFlag(find);
  find->footer("A batch prints KEY<TAB>RECORD (with --all: every record, separated by blanks) or "
               "KEY<TAB>not found per line.\n"
               "Exit status 1: the key is not in the index.\nExamples: karvo find words.idx apple\n"
               "          cut -f1 wanted.tsv | karvo find words.idx --batch -");
  out.push_back({find, [o] {
                   RequireArguments(*o, "find", false);
                   return o->batch.empty() ? RunFind(*o) : RunBatch(*o, Change::kFind);
                 }});
}

}  // namespace karvo::tool
