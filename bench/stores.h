// The stores the benchmark compares: Karvo through its C exports (and through
// its handles, scanning in batches), and the embedded stores a user would
// pick instead, each driven the way its own documentation recommends for
// this job. One interface, so that every phase
// runs the same loop over every store.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace karvo_bench {

// A failed call or a wrong answer ends the run.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a store commits its writes.
enum class Commit : uint8_t {
  kPerOperation,  // every insert or delete is committed to the file at once
  kPerPhase,      // one transaction around each phase
};

class Store {
 public:
  virtual ~Store() = default;
  // Starts a fresh, empty store with files in dir.
  virtual void Create(const std::string& dir, bool duplicates) = 0;
  // Brackets each phase; a read phase runs in one read transaction.
  virtual void BeginPhase(bool writes) = 0;
  virtual void EndPhase() = 0;
  // key: kKeyLength bytes followed by a zero byte.
  virtual void Insert(const char* key, int32_t record) = 0;
  virtual bool Erase(const char* key, int32_t record) = 0;
  // The record of the first entry with this key, or -1.
  virtual int32_t Find(const char* key) = 0;
  // The first entry whose key is greater than key: its record, its key
  // copied into out; -1 when there is none.
  virtual int32_t NextKey(const char* key, char* out) = 0;
  // Cursor moves: the entry's record and key, -1 past an end.
  virtual int32_t First(char* out) = 0;
  virtual int32_t Next(char* out) = 0;
  virtual int32_t Last(char* out) = 0;
  virtual int32_t Previous(char* out) = 0;
  // Bytes of the store's files (0 for memory).
  virtual int64_t FileBytes() = 0;
  // Height of the tree, 0 when the store does not tell.
  virtual int Height() { return 0; }
};

// Whether a store flushes its changes to the disk before a commit returns.
enum class Durability : uint8_t {
  kNoSync,  // written to the file (the page cache), never flushed
  kSync,    // Karvo with KARVO_SYNC=1 or KARVO_OPEN_DURABLE, LMDB with its syncs,
            // SQLite synchronous=FULL
};

std::unique_ptr<Store> MakeKarvo(Durability durability);
// Karvo through the handle interface, its scans in batches (karvo_cursor_read);
// Commit::kPerPhase: one transaction per writing phase; Durability::kSync:
// opened with KARVO_OPEN_DURABLE.
std::unique_ptr<Store> MakeKarvoHandle(Commit commit, Durability durability);
std::unique_ptr<Store> MakeLmdb(Commit commit, Durability durability);
std::unique_ptr<Store> MakeSqlite(Commit commit, Durability durability);
std::unique_ptr<Store> MakeBerkeleyDb();
std::unique_ptr<Store> MakeMultimap();
std::unique_ptr<Store> MakeBtree();

int64_t FileSize(const std::string& path);
// A field of /proc/self/status in KiB (VmRSS, VmHWM), 0 when it is missing.
int64_t StatusKb(const char* field);

}  // namespace karvo_bench
