// Berkeley DB B-tree without an environment or transactions: changes go to
// its page cache (set to the size of Karvo's node cache) and reach the file
// when pages are evicted and at the DB->sync that ends each write phase.
// DB_DUP keeps repeated keys in insertion order, as Karvo does.
#include <db.h>

#include <cstring>

#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

// Any nonzero code becomes a BenchFailure. DB_NOTFOUND is nonzero too, so callers for whom it is
// an ordinary answer test for it first.
void Check(int rc, const char* what) {
  if (rc != 0) throw BenchFailure(std::string("bdb: ") + what + ": " + db_strerror(rc));
}

// The zeroed fields matter: the library reads them as options. Without flags, a result points into
// memory the library owns and may reuse at the next call, so Record and Land copy the bytes at
// once.
DBT Thing(const void* data, uint32_t size) {
  DBT t;
  std::memset(&t, 0, sizeof t);
  t.data = const_cast<void*>(data);
  t.size = size;
  return t;
}

class BdbStore final : public Store {
 public:
  // A cursor is still open here if an exception cut a phase short; it must be closed before its
  // database.
  ~BdbStore() override {
    if (cursor_) cursor_->close(cursor_);
    if (db_) db_->close(db_, 0);
  }

  void Create(const std::string& dir, bool duplicates) override {
    path_ = dir + "/bdb.db";
    // The duplicates flag and the cache size must be set between db_create and open.
    Check(db_create(&db_, nullptr, 0), "create");
    if (duplicates) Check(db_->set_flags(db_, DB_DUP), "set_flags");
    // The size is given as gigabytes plus bytes, so this is 0 + 64 MiB, in one piece.
    Check(db_->set_cachesize(db_, 0, 64u << 20, 1), "set_cachesize");
    Check(db_->open(db_, nullptr, path_.c_str(), nullptr, DB_BTREE, DB_CREATE | DB_TRUNCATE, 0644),
          "open");
  }

  // The cursor lasts for one phase; Erase, NextKey and the scans work through it and must be
  // called inside a phase.
  void BeginPhase(bool writes) override {
    writes_ = writes;
    Check(db_->cursor(db_, nullptr, &cursor_, 0), "cursor");
  }
  void EndPhase() override {
    Check(cursor_->close(cursor_), "cursor close");
    cursor_ = nullptr;
    if (writes_) Check(db_->sync(db_, 0), "sync");
  }

  void Insert(const char* key, int32_t record) override {
    DBT k = Thing(key, kKeyLength), d = Thing(&record, 4);
    Check(db_->put(db_, nullptr, &k, &d, 0), "put");
  }
  bool Erase(const char* key, int32_t record) override {
    DBT k = Thing(key, kKeyLength), d = Thing(&record, 4);
    // Finds the exact pair of key and record, so del removes that one entry; a delete by key would
    // remove its duplicates as well.
    const int rc = cursor_->get(cursor_, &k, &d, DB_GET_BOTH);
    if (rc == DB_NOTFOUND) return false;
    Check(rc, "get both");
    Check(cursor_->del(cursor_, 0), "del");
    return true;
  }
  int32_t Find(const char* key) override {
    DBT k = Thing(key, kKeyLength), d = Thing(nullptr, 0);
    // For a repeated key, get returns the first of its records.
    const int rc = db_->get(db_, nullptr, &k, &d, 0);
    if (rc == DB_NOTFOUND) return -1;
    Check(rc, "get");
    return Record(d);
  }
  int32_t NextKey(const char* key, char* out) override {
    DBT k = Thing(key, kKeyLength), d = Thing(nullptr, 0);
    // Lands on the smallest key not below the given one. With keys A, A, B, a search for A stops
    // at the first A, and DB_NEXT_NODUP then passes the second and reaches B.
    int rc = cursor_->get(cursor_, &k, &d, DB_SET_RANGE);
    if (rc == 0 && k.size == kKeyLength && std::memcmp(k.data, key, kKeyLength) == 0)
      rc = cursor_->get(cursor_, &k, &d, DB_NEXT_NODUP);
    return Land(rc, k, d, out);
  }
  int32_t First(char* out) override { return Move(DB_FIRST, out); }
  int32_t Next(char* out) override { return Move(DB_NEXT, out); }
  int32_t Last(char* out) override { return Move(DB_LAST, out); }
  int32_t Previous(char* out) override { return Move(DB_PREV, out); }
  int64_t FileBytes() override { return FileSize(path_); }
  int Height() override {
    DB_BTREE_STAT* st = nullptr;
    if (db_->stat(db_, nullptr, &st, DB_FAST_STAT) != 0 || st == nullptr) return 0;
    const int levels = static_cast<int>(st->bt_levels);
    // The library allocates the statistics with malloc and leaves freeing them to the caller.
    free(st);
    return levels;
  }

 private:
  static int32_t Record(const DBT& d) {
    if (d.size != 4) throw BenchFailure("bdb: record of the wrong size");
    int32_t r;
    // Copied bytewise, since the library does not promise aligned data.
    std::memcpy(&r, d.data, 4);
    return r;
  }
  int32_t Move(uint32_t op, char* out) {
    DBT k = Thing(nullptr, 0), d = Thing(nullptr, 0);
    return Land(cursor_->get(cursor_, &k, &d, op), k, d, out);
  }
  // Turns a cursor result into the store's answer: at the end it gives -1 and leaves out
  // untouched.
  static int32_t Land(int rc, const DBT& k, const DBT& d, char* out) {
    if (rc == DB_NOTFOUND) return -1;
    Check(rc, "cursor get");
    if (k.size != kKeyLength) throw BenchFailure("bdb: key of the wrong size");
    std::memcpy(out, k.data, kKeyLength);
    return Record(d);
  }

  std::string path_;
  DB* db_ = nullptr;
  DBC* cursor_ = nullptr;
  bool writes_ = false;
};

}  // namespace

std::unique_ptr<Store> MakeBerkeleyDb() { return std::make_unique<BdbStore>(); }

}  // namespace karvo_bench
