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

  // Follows child 0 from the root: the root's block number is the
  // little-endian 32-bit value at byte 8 of block 1, child 0 the one at byte
  // 1 of a node; a leaf's child 0 is 0.
  int Height() override {
    const int fd = ::open(path_.c_str(), O_RDONLY);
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

 private:
  Durability durability_;
  std::string path_;
};

}  // namespace

std::unique_ptr<Store> MakeKarvo(Durability durability) {
  return std::make_unique<KarvoStore>(durability);
}

}  // namespace karvo_bench
