// LMDB: a write transaction per operation with MDB_NOSYNC (the file is
// written at each commit but not flushed, as Karvo writes through without
// fsync), or one per phase; reads in one read transaction per phase. With
// Durability::kSync, LMDB's default: each commit flushes its pages, then its
// meta page (no MDB_NOSYNC, no MDB_NOMETASYNC).
// Repeated keys use MDB_DUPSORT with the record stored big-endian, so that
// a key's entries sort in record (insertion) order as Karvo keeps them.
#include <lmdb.h>

#include <cstring>

#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

// Adapts one LMDB environment and its single database to the Store calls. Create must come first,
// since it sets env_ and dbi_, which the later transactions share. BeginPhase then leaves txn_ and
// cursor_ both set, or both null when each write is to commit by itself, and Write tells the two
// cases apart by txn_. Find and the cursor moves use txn_ and cursor_ as they stand, so they
// belong between BeginPhase and EndPhase of a read phase.
void Check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) throw BenchFailure(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
}

// LMDB compares duplicate data as bytes from the left: 255 becomes 00 00 00 ff and 258 becomes 00
// 00 01 02, so 255 sorts first. In little-endian form, ff 00 00 00 would sort after 02 01 00 00.
void PutBig(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  out[0] = uint8_t(u >> 24);
  out[1] = uint8_t(u >> 16);
  out[2] = uint8_t(u >> 8);
  out[3] = uint8_t(u);
}

int32_t GetBig(const MDB_val& v) {
  if (v.mv_size != 4) throw BenchFailure("lmdb: record of the wrong size");
  const auto* b = static_cast<const uint8_t*>(v.mv_data);
  return static_cast<int32_t>(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 |
                              uint32_t(b[3]));
}

// Borrows the caller's key without its closing zero byte; the cast is there because mv_data is a
// plain void pointer.
MDB_val KeyVal(const char* key) { return MDB_val{kKeyLength, const_cast<char*>(key)}; }

class LmdbStore final : public Store {
 public:
  LmdbStore(Commit commit, Durability durability) : commit_(commit), durability_(durability) {}
  // A transaction still open here belongs to a phase that never reached EndPhase; its writes are
  // dropped. The environment goes last because the other two live in it.
  ~LmdbStore() override {
    if (cursor_) mdb_cursor_close(cursor_);
    if (txn_) mdb_txn_abort(txn_);
    if (env_) mdb_env_close(env_);
  }

  void Create(const std::string& dir, bool duplicates) override {
    path_ = dir + "/lmdb.mdb";
    Check(mdb_env_create(&env_), "env_create");
    // The map size is the upper limit of the data, here 64 GiB. The size_t matters: 64 << 30 does
    // not fit a 32-bit int.
    Check(mdb_env_set_mapsize(env_, size_t{64} << 30), "set_mapsize");
    const unsigned flags =
        MDB_NOSUBDIR | (durability_ == Durability::kSync ? 0u : unsigned{MDB_NOSYNC});
    Check(mdb_env_open(env_, path_.c_str(), flags, 0644), "env_open");
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // The null name selects the environment's main database. Committing this transaction is what
    // makes dbi_ usable in later ones.
    Check(mdb_dbi_open(txn, nullptr, duplicates ? MDB_DUPSORT : 0, &dbi_), "dbi_open");
    Check(mdb_txn_commit(txn), "commit");
  }

  void BeginPhase(bool writes) override {
    if (writes && commit_ == Commit::kPerOperation) return;
    Check(mdb_txn_begin(env_, nullptr, writes ? 0 : MDB_RDONLY, &txn_), "txn_begin");
    writeTxn_ = writes;
    Check(mdb_cursor_open(txn_, dbi_, &cursor_), "cursor_open");
  }
  void EndPhase() override {
    if (!txn_) return;
    // The cursor goes before its transaction, because ending a write transaction may free its
    // cursors.
    mdb_cursor_close(cursor_);
    cursor_ = nullptr;
    if (writeTxn_)
      Check(mdb_txn_commit(txn_), "commit");
    else
      mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

  void Insert(const char* key, int32_t record) override {
    uint8_t data[4];
    PutBig(data, record);
    MDB_val k = KeyVal(key), d{4, data};
    Write([&](MDB_txn* txn) { Check(mdb_put(txn, dbi_, &k, &d, 0), "put"); });
  }
  bool Erase(const char* key, int32_t record) override {
    uint8_t data[4];
    PutBig(data, record);
    MDB_val k = KeyVal(key), d{4, data};
    int rc = MDB_SUCCESS;
    // rc is kept rather than checked inside the lambda: a missing pair is an answer, not a
    // failure, and Write still has to end its transaction.
    Write([&](MDB_txn* txn) { rc = mdb_del(txn, dbi_, &k, &d); });
    if (rc == MDB_NOTFOUND) return false;
    Check(rc, "del");
    return true;
  }
  int32_t Find(const char* key) override {
    MDB_val k = KeyVal(key), d;
    // For a repeated key mdb_get returns the first duplicate, which is the lowest record.
    const int rc = mdb_get(txn_, dbi_, &k, &d);
    if (rc == MDB_NOTFOUND) return -1;
    Check(rc, "get");
    return GetBig(d);
  }
  int32_t NextKey(const char* key, char* out) override {
    MDB_val k = KeyVal(key), d;
    // MDB_SET_RANGE lands on the first key not less than the given one. If it is equal,
    // MDB_NEXT_NODUP skips its other records: with (a,1), (a,5), (b,2), asking for a lands on
    // (a,1), then returns record 2 with key b.
    int rc = mdb_cursor_get(cursor_, &k, &d, MDB_SET_RANGE);
    if (rc == MDB_SUCCESS && std::memcmp(k.mv_data, key, kKeyLength) == 0)
      rc = mdb_cursor_get(cursor_, &k, &d, MDB_NEXT_NODUP);
    return Land(rc, k, d, out);
  }
  int32_t First(char* out) override { return Move(MDB_FIRST, out); }
  int32_t Next(char* out) override { return Move(MDB_NEXT, out); }
  int32_t Last(char* out) override { return Move(MDB_LAST, out); }
  int32_t Previous(char* out) override { return Move(MDB_PREV, out); }
  int64_t FileBytes() override { return FileSize(path_); }
  int Height() override {
    MDB_stat st;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) return 0;
    const int rc = mdb_stat(txn, dbi_, &st);
    mdb_txn_abort(txn);
    return rc == MDB_SUCCESS ? static_cast<int>(st.ms_depth) : 0;
  }

 private:
  template <typename F>
  void Write(F&& f) {
    if (txn_) {
      f(txn_);
      return;
    }
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    f(txn);
    Check(mdb_txn_commit(txn), "commit");
  }
  int32_t Move(MDB_cursor_op op, char* out) {
    MDB_val k, d;
    return Land(mdb_cursor_get(cursor_, &k, &d, op), k, d, out);
  }
  // At an end, out stays untouched. Otherwise it receives exactly kKeyLength bytes, with no zero
  // byte added.
  static int32_t Land(int rc, const MDB_val& k, const MDB_val& d, char* out) {
    if (rc == MDB_NOTFOUND) return -1;
    Check(rc, "cursor_get");
    std::memcpy(out, k.mv_data, kKeyLength);
    return GetBig(d);
  }

  Commit commit_;
  Durability durability_;
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* txn_ = nullptr;
  MDB_cursor* cursor_ = nullptr;
  bool writeTxn_ = false;
};

}  // namespace

std::unique_ptr<Store> MakeLmdb(Commit commit, Durability durability) {
  return std::make_unique<LmdbStore>(commit, durability);
}

}  // namespace karvo_bench
