// create, add, delete, find: one change or one look-up through the library's
// engine, on an index opened with its lock.
#include <cstdio>
#include <memory>

#include "bulk_build.h"
#include "commands.h"
#include "storage/format.h"
#include "text_format.h"
#include "tool.h"

namespace karvo::tool {
namespace {

struct EditOptions {
  std::string index;
  std::string key;
  std::string record;
  int keyLength = -1;
  bool unique = false;
  bool force = false;
  bool all = false;
};

// A key that is stored: longer than the key length it would be cut, which
// the tool never does silently.
btree::Key StoredKey(OpenedIndex& index, const std::string& text) {
  const std::string bytes = KeyArgument(text, "key");
  const int keyLength = index.geometry().keyLength;
  if (bytes.size() > static_cast<size_t>(keyLength))
    Fail(kExitUsage, index.path() + ": key \"" + text + "\" is " +
                         Counted(static_cast<int64_t>(bytes.size()), "byte", "bytes") +
                         ", longer than the index's key length " + std::to_string(keyLength));
  return FitBytes(index.geometry(), bytes);
}

std::string Shown(const btree::Key& key) { return Escaped(key.View()); }

int RunCreate(const EditOptions& o) {
  if (o.keyLength < 0 || o.keyLength > storage::kMaxKeyLength)
    Fail(kExitUsage, "--key-length " + std::to_string(o.keyLength) +
                         ": the key length must be 0 to 501");
  Destination dest(o.index, o.force);
  BuildIndex(dest, EntryTable(o.keyLength), o.unique, kDefaultFillPercent, nullptr);
  dest.Commit();
  return kExitOk;
}

int RunAdd(const EditOptions& o) {
  OpenedIndex index(o.index);
  const btree::Key key = StoredKey(index, o.key);
  const int32_t record = RecordArgument(o.record);
  if (!btree::AddKey(index.tree(), key, record)) index.FailEngine("adding the entry");
  index.Sync();
  const bool added = index.tree().lastStatus == btree::kTrue;
  index.Close();
  if (!added) {
    std::fprintf(stderr, "karvo: %s: key \"%s\" is already present and the index has unique keys\n",
                 o.index.c_str(), Shown(key).c_str());
    return kExitNotFound;
  }
  return kExitOk;
}

int RunDelete(const EditOptions& o) {
  OpenedIndex index(o.index);
  const btree::Key key = StoredKey(index, o.key);
  const int32_t record = RecordArgument(o.record);
  if (!btree::DeleteKey(index.tree(), key, record)) index.FailEngine("deleting the entry");
  index.Sync();
  const bool deleted = index.tree().lastStatus == btree::kTrue;
  index.Close();
  if (!deleted) {
    std::fprintf(stderr, "karvo: %s: no entry with key \"%s\" and record number %d\n",
                 o.index.c_str(), Shown(key).c_str(), record);
    return kExitNotFound;
  }
  return kExitOk;
}

int RunFind(const EditOptions& o) {
  OpenedIndex index(o.index);
  const btree::Key key = FitBytes(index.geometry(), KeyArgument(o.key, "key"));
  btree::TreeState& t = index.tree();
  int32_t record = -1;
  if (!index.Unwritten() && !btree::FindKey(t, key, record)) index.FailEngine("searching");
  if (index.Unwritten() || t.lastStatus != btree::kTrue) {
    index.Close();
    std::fprintf(stderr, "karvo: %s: key \"%s\" not found\n", o.index.c_str(), Shown(key).c_str());
    return kExitNotFound;
  }
  Output out;
  out.text() += std::to_string(record) + "\n";
  const int64_t walkLimit = btree::WalkLimit(t.store);
  for (int64_t steps = 0; o.all; ++steps) {
    if (steps > walkLimit) Fail(kExitUsage, o.index + ": the walk does not end; run karvo check");
    if (!btree::MoveNext(t)) index.FailEngine("stepping to the next entry");
    if (t.depth < 1 ||
        storage::CompareKeys(storage::KeyAt(t.store, t.currentEntry), key.View()) != 0)
      break;
    out.text() += std::to_string(storage::RecordAt(t.store, t.currentEntry)) + "\n";
    out.MaybeFlush();
  }
  out.Flush();
  index.Close();
  return kExitOk;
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
  create->footer("Example: karvo create words.idx --key-length 12");
  out.push_back({create, [o] { return RunCreate(*o); }});

  CLI::App* add = app.add_subcommand("add", "Add one entry: a key and its record number");
  add->add_option("INDEX", o->index, "Index file")->required();
  add->add_option("KEY", o->key, "Key text (escapes \\t \\n \\\\ \\xHH); padded with blanks")
      ->required();
  add->add_option("RECORD", o->record, "Record number, a 32-bit signed integer")->required();
  add->footer("Exit status 1: the index has unique keys and the key is present.\n"
              "Example: karvo add words.idx apple 17");
  out.push_back({add, [o] { return RunAdd(*o); }});

  CLI::App* del = app.add_subcommand("delete", "Delete the entry with this key and record number");
  del->add_option("INDEX", o->index, "Index file")->required();
  del->add_option("KEY", o->key, "Key text")->required();
  del->add_option("RECORD", o->record, "Record number of the entry to delete")->required();
  del->footer("Exit status 1: no such entry.\nExample: karvo delete words.idx apple 17");
  out.push_back({del, [o] { return RunDelete(*o); }});

  CLI::App* find = app.add_subcommand("find", "Print the record number of the first entry with a key");
  find->add_option("INDEX", o->index, "Index file")->required();
  find->add_option("KEY", o->key, "Key text; fitted to the key length")->required();
  find->add_flag("--all", o->all, "Print the record numbers of every entry with the key");
  find->footer("Exit status 1: the key is not in the index.\nExample: karvo find words.idx apple");
  out.push_back({find, [o] { return RunFind(*o); }});
}

}  // namespace karvo::tool
