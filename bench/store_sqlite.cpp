// SQLite: one table keyed by (key, record) WITHOUT ROWID, which is SQLite's
// own B-tree index of the pairs; WAL with synchronous=OFF (FULL with
// Durability::kSync: every commit flushes the WAL), prepared statements, one
// statement per operation, autocommitted or one transaction per phase; read
// phases in one transaction. The page cache is set to the size of Karvo's
// node cache.
#include <sqlite3.h>

#include <cstring>

#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

class SqliteStore final : public Store {
 public:
  SqliteStore(Commit commit, Durability durability) : commit_(commit), durability_(durability) {}
  ~SqliteStore() override {
    // Statements go first, as sqlite3_close refuses a connection that still has some; finalizing a
    // null pointer does nothing.
    for (sqlite3_stmt* s : {insert_, erase_, find_, nextKey_, forward_, backward_})
      sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
  }

  void Create(const std::string& dir, bool) override {
    path_ = dir + "/sqlite.db";
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) Fail("open");
    Exec("PRAGMA journal_mode=WAL");
    Exec(durability_ == Durability::kSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    // A negative cache_size counts KiB instead of pages: 65536 KiB is 64 MiB.
    Exec("PRAGMA cache_size=-65536");
    // The record is part of the primary key, so repeated keys fit the same table and Create can
    // ignore its second argument.
    Exec("CREATE TABLE t(k BLOB NOT NULL, r INTEGER NOT NULL, PRIMARY KEY(k, r)) WITHOUT ROWID");
    insert_ = Prepare("INSERT INTO t(k, r) VALUES(?1, ?2)");
    erase_ = Prepare("DELETE FROM t WHERE k = ?1 AND r = ?2");
    find_ = Prepare("SELECT r FROM t WHERE k = ?1 ORDER BY r LIMIT 1");
    nextKey_ = Prepare("SELECT k, r FROM t WHERE k > ?1 ORDER BY k, r LIMIT 1");
    forward_ = Prepare("SELECT k, r FROM t ORDER BY k, r");
    backward_ = Prepare("SELECT k, r FROM t ORDER BY k DESC, r DESC");
  }

  void BeginPhase(bool writes) override {
    inTransaction_ = !writes || commit_ == Commit::kPerPhase;
    if (inTransaction_) Exec("BEGIN");
  }
  void EndPhase() override {
    // An unfinished SELECT would keep its read transaction open past the COMMIT. Resetting null,
    // when no scan ran, is harmless.
    sqlite3_reset(cursor_);
    cursor_ = nullptr;
    if (inTransaction_) Exec("COMMIT");
    inTransaction_ = false;
  }

  void Insert(const char* key, int32_t record) override {
    BindKey(insert_, key);
    sqlite3_bind_int(insert_, 2, record);
    if (sqlite3_step(insert_) != SQLITE_DONE) Fail("insert");
    // A statement that has been stepped must be reset before it accepts new bindings.
    sqlite3_reset(insert_);
  }
  bool Erase(const char* key, int32_t record) override {
    BindKey(erase_, key);
    sqlite3_bind_int(erase_, 2, record);
    if (sqlite3_step(erase_) != SQLITE_DONE) Fail("delete");
    sqlite3_reset(erase_);
    // The count is that of the latest DELETE: 0 if the pair was absent, and at most 1 as pairs are
    // unique.
    return sqlite3_changes(db_) == 1;
  }
  int32_t Find(const char* key) override {
    BindKey(find_, key);
    int32_t record = -1;
    const int rc = sqlite3_step(find_);
    if (rc == SQLITE_ROW)
      record = sqlite3_column_int(find_, 0);
    else if (rc != SQLITE_DONE)
      Fail("find");
    sqlite3_reset(find_);
    return record;
  }
  int32_t NextKey(const char* key, char* out) override {
    BindKey(nextKey_, key);
    const int32_t record = Row(nextKey_, out);
    sqlite3_reset(nextKey_);
    return record;
  }
  int32_t First(char* out) override { return Start(forward_, out); }
  // The direction was fixed by the statement Start chose, so Next belongs after First and Previous
  // after Last.
  int32_t Next(char* out) override { return Row(cursor_, out); }
  int32_t Last(char* out) override { return Start(backward_, out); }
  int32_t Previous(char* out) override { return Row(cursor_, out); }
  // Commits stay in the -wal file until a checkpoint moves them into the database, so both files
  // count.
  int64_t FileBytes() override { return FileSize(path_) + FileSize(path_ + "-wal"); }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw BenchFailure(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db_));
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sql);
    return s;
  }
  static void BindKey(sqlite3_stmt* s, const char* key) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; they must stay unchanged
    // until the statement has been stepped.
    sqlite3_bind_blob(s, 1, key, kKeyLength, SQLITE_STATIC);
  }
  int32_t Start(sqlite3_stmt* s, char* out) {
    // Without the reset, a second First would continue the old scan instead of starting again at
    // its first row.
    if (cursor_) sqlite3_reset(cursor_);
    cursor_ = s;
    return Row(s, out);
  }
  int32_t Row(sqlite3_stmt* s, char* out) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return -1;
    if (rc != SQLITE_ROW) Fail("step");
    if (sqlite3_column_bytes(s, 0) != kKeyLength) Fail("key of the wrong size");
    // The blob pointer is valid only until the next step or reset, hence the copy, made after the
    // length check.
    std::memcpy(out, sqlite3_column_blob(s, 0), kKeyLength);
    return sqlite3_column_int(s, 1);
  }

  Commit commit_;
  Durability durability_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* nextKey_ = nullptr;
  sqlite3_stmt* forward_ = nullptr;
  sqlite3_stmt* backward_ = nullptr;
  // Points at forward_ or backward_ during a scan and owns nothing, so the destructor leaves it
  // out.
  sqlite3_stmt* cursor_ = nullptr;
  bool inTransaction_ = false;
};

}  // namespace

std::unique_ptr<Store> MakeSqlite(Commit commit, Durability durability) {
  return std::make_unique<SqliteStore>(commit, durability);
}

}  // namespace karvo_bench
