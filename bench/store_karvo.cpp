// Karvo through its public C exports only, as a host program uses it. The
// durability is the one a host chooses: KARVO_SYNC in the environment when
// the index is opened.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "karvo.h"
#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

// Follows child 0 from the root of the closed or open index at path: the
// root's block number is the little-endian 32-bit value at byte 8 of block
// 1, child 0 the one at byte 1 of a node; a leaf's child 0 is 0. 0 when the
// file cannot be read.
int TreeHeight(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  auto readI32 = [&](int64_t at) {
    uint8_t b[4] = {};
    if (::pread(fd, b, 4, at) != 4) return int32_t{0};
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                uint32_t(b[3]) << 24);
  };
  int height = 0;
  for (int32_t node = readI32(8); node > 0 && height < 100; ++height)
    node = readI32(int64_t(node - 1) * 1024 + 1);
  ::close(fd);
  return height;
}

class KarvoStore final : public Store {
 public:
  explicit KarvoStore(Durability durability) : durability_(durability) {}
  ~KarvoStore() override { BTCLOSEINDEX(); }

  void Create(const std::string& dir, bool duplicates) override {
    path_ = dir + "/karvo.idx";
    // Each store runs in its own child process: the setting is its own.
    if (durability_ == Durability::kSync)
      ::setenv("KARVO_SYNC", "1", 1);
    else
      ::unsetenv("KARVO_SYNC");
    if (BTCREATE(path_.c_str(), kKeyLength, duplicates ? 0 : 1) != KARVO_TRUE ||
        BTOPENINDEX(path_.c_str()) != KARVO_TRUE)
      throw BenchFailure("karvo: cannot create " + path_);
  }
  void BeginPhase(bool) override {}
  void EndPhase() override {}
  void Insert(const char* key, int32_t record) override {
    if (BTADDKEY(key, record) != KARVO_TRUE) throw BenchFailure("karvo: BTADDKEY failed");
  }
  bool Erase(const char* key, int32_t record) override {
    return BTDELETEKEY(key, record) == KARVO_TRUE;
  }
  int32_t Find(const char* key) override { return BTFINDKEY(key); }
  int32_t NextKey(const char* key, char* out) override { return BTGETNEXTKEY(key, out); }
  int32_t First(char* out) override { return BTGETFIRSTKEY(out); }
  int32_t Next(char* out) override { return BTGETNEXTINDEX(out); }
  int32_t Last(char* out) override { return BTGETLASTKEY(out); }
  int32_t Previous(char* out) override { return BTGETPREVIOUSINDEX(out); }
  int64_t FileBytes() override { return FileSize(path_); }

  int Height() override { return TreeHeight(path_); }

 private:
  Durability durability_;
  std::string path_;
};

// Karvo through the handle interface, as a host that walks in batches uses
// it: the scans read the cursor with karvo_cursor_read, kBatch entries a
// call, and hand them out one by one. A scan goes one way from First() or
// Last(); seeks use a cursor of their own. With Commit::kPerPhase each
// writing phase is one transaction (karvo_begin ... karvo_commit); with
// Durability::kSync the handle is opened with KARVO_OPEN_DURABLE.
class KarvoHandleStore final : public Store {
 public:
  KarvoHandleStore(Commit commit, Durability durability)
      : commit_(commit), durability_(durability) {}
  ~KarvoHandleStore() override {
    karvo_cursor_close(walk_);
    karvo_cursor_close(seek_);
    karvo_close(index_);
  }

  void Create(const std::string& dir, bool duplicates) override {
    path_ = dir + "/karvo-handle.idx";
    // The durability is the handle's own, whatever the environment says.
    ::unsetenv("KARVO_SYNC");
    const unsigned flags = durability_ == Durability::kSync ? KARVO_OPEN_DURABLE : 0u;
    if (karvo_create(path_.c_str(), kKeyLength, duplicates ? 0 : 1) != KARVO_OK ||
        karvo_open(path_.c_str(), flags, 0, &index_) != KARVO_OK ||
        karvo_cursor_open(index_, &walk_) != KARVO_OK ||
        karvo_cursor_open(index_, &seek_) != KARVO_OK)
      throw BenchFailure("karvo/handle: cannot create " + path_);
  }
  void BeginPhase(bool writes) override {
    inTransaction_ = writes && commit_ == Commit::kPerPhase;
    if (inTransaction_) Check(karvo_begin(index_), "karvo_begin");
  }
  void EndPhase() override {
    if (inTransaction_) Check(karvo_commit(index_), "karvo_commit");
    inTransaction_ = false;
  }
  void Insert(const char* key, int32_t record) override {
    Check(karvo_add(index_, key, kKeyLength, record), "karvo_add");
  }
  bool Erase(const char* key, int32_t record) override {
    return karvo_delete(index_, key, kKeyLength, record) == KARVO_OK;
  }
  int32_t Find(const char* key) override {
    int32_t record = -1;
    return karvo_find(index_, key, kKeyLength, &record) == KARVO_OK ? record : -1;
  }
  int32_t NextKey(const char* key, char* out) override {
    if (karvo_cursor_move(seek_, KARVO_MOVE_SEEK_GT, key, kKeyLength) != KARVO_OK) return -1;
    int32_t record = -1;
    if (karvo_cursor_entry(seek_, out, kKeyLength, &record) != KARVO_OK) return -1;
    return record;
  }
  int32_t First(char* out) override { return Start(KARVO_MOVE_FIRST, out); }
  int32_t Next(char* out) override { return Take(KARVO_MOVE_NEXT, out); }
  int32_t Last(char* out) override { return Start(KARVO_MOVE_LAST, out); }
  int32_t Previous(char* out) override { return Take(KARVO_MOVE_PREVIOUS, out); }
  int64_t FileBytes() override { return FileSize(path_); }
  int Height() override { return TreeHeight(path_); }

 private:
  static constexpr size_t kBatch = 128;

  static void Check(KarvoStatus status, const char* what) {
    if (status != KARVO_OK)
      throw BenchFailure(std::string("karvo/handle: ") + what + ": " +
                         karvo_status_message(status));
  }

  int32_t Start(KarvoMove move, char* out) {
    used_ = got_ = 0;
    if (karvo_cursor_move(walk_, move, nullptr, 0) != KARVO_OK) return -1;
    int32_t record = -1;
    if (karvo_cursor_entry(walk_, out, kKeyLength, &record) != KARVO_OK) return -1;
    return record;
  }

  int32_t Take(KarvoMove move, char* out) {
    if (used_ == got_) {
      used_ = got_ = 0;
      const KarvoStatus status = karvo_cursor_read(walk_, move, keys_, records_, kBatch, &got_);
      if (status == KARVO_NOT_FOUND) return -1;
      Check(status, "karvo_cursor_read");
    }
    std::memcpy(out, keys_ + used_ * kKeyLength, kKeyLength);
    return records_[used_++];
  }

  Commit commit_;
  Durability durability_;
  bool inTransaction_ = false;
  std::string path_;
  KarvoIndex* index_ = nullptr;
  KarvoCursor* walk_ = nullptr;
  KarvoCursor* seek_ = nullptr;
  char keys_[kBatch * kKeyLength] = {};
  int32_t records_[kBatch] = {};
  size_t used_ = 0, got_ = 0;
};

}  // namespace

std::unique_ptr<Store> MakeKarvo(Durability durability) {
  return std::make_unique<KarvoStore>(durability);
}

std::unique_ptr<Store> MakeKarvoHandle(Commit commit, Durability durability) {
  return std::make_unique<KarvoHandleStore>(commit, durability);
}

}  // namespace karvo_bench
