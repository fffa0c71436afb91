// create, add, delete, find: one change or look-up through the library's
// engine, on an index opened with its lock (find: read-only, with the shared
// lock), or a batch of them read from a file or standard input in one
// process.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "bulk_build.h"
#include "commands.h"
#include "input.h"
#include "progress.h"
#include "signals.h"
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
  bool cutLongKeys = false;  // find: look up a long key's first key-length bytes
  KeyStyle style;
  OpenWait wait;
};

enum class Change { kFind, kAdd, kDelete };

// Why a key is not stored as given: longer than the key length it would be
// cut, which the tool never does silently. Empty when it fits.
std::string TooLong(const OpenedIndex& index, const std::string& bytes, std::string_view text) {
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
    return;
  }
  if (!o.key)
    Fail(kExitUsage, std::string(sub) + ": " + what + (record ? " are" : " is") +
                         " required (or --batch FILE)");
  if (record && !o.record)
    Fail(kExitUsage, std::string(sub) + ": RECORD is required (or --batch FILE)");
  if (o.keepGoing || o.style.trim || o.style.raw)
    Fail(kExitUsage, std::string(sub) + ": --keep-going, --trim and --raw belong to --batch");
}

// Adds or deletes one entry; true when it took effect (false: the key is
// present in a unique index, or no such entry).
bool Apply(OpenedIndex& index, Change change, const toolkit::Key& key, int32_t record) {
  const toolkit::Status outcome =
      change == Change::kAdd ? index.file().Add(key, record) : index.file().Delete(key, record);
  if (outcome.failed())
    index.FailEngine(change == Change::kAdd ? "adding the entry" : "deleting the entry");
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
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t tab = line.find('\t');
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

// Many look-ups or changes in one process: one result line per input line,
// in input order. A bad line ends the batch (the lines before it have taken
// effect) or, with --keep-going, gets an error line and the batch goes on.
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
  std::string keyBytes;
  uint64_t bad = 0, missed = 0, line = 0, cut = 0;
  std::string_view text;
  for (;;) {
    if (signals.Pending() != 0) {
      progress.End();
      out.Flush();
      index.Close();
      std::fprintf(stderr,
                   "karvo: %s: interrupted before line %llu; the %llu lines before it took "
                   "effect\n",
                   source.c_str(), static_cast<unsigned long long>(line) + 1,
                   static_cast<unsigned long long>(line));
      signals.Resend();
    }
    if (!lines.Next(text)) break;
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
        progress.End();
        out.Flush();
        index.Sync();
        Fail(kExitUsage, source + ": line " + std::to_string(line) + ": " + problem +
                             "; stopped there (the " + std::to_string(line - 1) +
                             " lines before it took effect; --keep-going passes bad lines over)");
      }
      t += "error: line " + std::to_string(line) + ": " + problem + "\n";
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
      const toolkit::Key key = FitBytes(index, keyBytes);
      AppendKey(t, key.View(), o.style);
      t += '\t';
      t += std::to_string(record);
      t += '\t';
      ResultField result(t);
      const bool done = Apply(index, change, key, record);
      if (!done) ++missed;
      t += change == Change::kAdd ? (done ? "added" : "present") : (done ? "deleted" : "not found");
      t += '\n';
      result.Written();
    }
    out.MaybeFlush();
    progress.Update(line);
  }
  progress.End();
  out.Flush();
  NoteCutKeys(index, cut, "");
  index.Sync();
  index.Close();
  if (bad > 0) {
    std::fprintf(stderr, "karvo: %s: %llu of %llu lines were bad and passed over\n", source.c_str(),
                 static_cast<unsigned long long>(bad), static_cast<unsigned long long>(line));
    return kExitUsage;
  }
  return missed > 0 ? kExitNotFound : kExitOk;
}

void AddBatchOptions(CLI::App* sub, EditOptions& o, const char* lines) {
  sub->add_option("--batch", o.batch,
                  std::string("Read ") + lines +
                      " lines from FILE (- for standard input) and "
                      "print one result line for each");
  sub->add_flag("--keep-going", o.keepGoing,
                "With --batch, print an error line for a bad line and go on (default: stop there)");
  AddKeyStyleFlags(sub, o.style);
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
