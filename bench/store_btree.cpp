// Abseil's absl::btree_multimap in memory: a B-tree with the keys stored
// inline in its nodes (no pointer per key), the bound without I/O for a
// B-tree. Its insert places an equal key after the ones present, the order
// Karvo keeps.
#include <absl/container/btree_map.h>

#include <array>
#include <cstring>

#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

using TreeKey = std::array<uint8_t, kKeyLength>;

TreeKey ToKey(const char* key) {
  TreeKey k;
  std::memcpy(k.data(), key, kKeyLength);
  return k;
}

class BtreeStore final : public Store {
 public:
  void Create(const std::string&, bool) override { tree_.clear(); }
  void BeginPhase(bool) override { at_ = tree_.end(); }
  void EndPhase() override {}
  void Insert(const char* key, int32_t record) override { tree_.emplace(ToKey(key), record); }
  bool Erase(const char* key, int32_t record) override {
    auto [it, end] = tree_.equal_range(ToKey(key));
    for (; it != end; ++it) {
      if (it->second == record) {
        tree_.erase(it);
        return true;
      }
    }
    return false;
  }
  int32_t Find(const char* key) override {
    const TreeKey k = ToKey(key);
    // lower_bound, not find: find may land on any of the equal entries.
    auto it = tree_.lower_bound(k);
    return it != tree_.end() && it->first == k ? it->second : -1;
  }
  int32_t NextKey(const char* key, char* out) override {
    at_ = tree_.upper_bound(ToKey(key));
    return Land(out);
  }
  int32_t First(char* out) override {
    at_ = tree_.begin();
    return Land(out);
  }
  int32_t Next(char* out) override {
    if (at_ != tree_.end()) ++at_;
    return Land(out);
  }
  int32_t Last(char* out) override {
    at_ = tree_.end();
    return Previous(out);
  }
  int32_t Previous(char* out) override {
    if (at_ == tree_.begin()) {
      at_ = tree_.end();
      return -1;
    }
    --at_;
    return Land(out);
  }
  int64_t FileBytes() override { return 0; }

 private:
  int32_t Land(char* out) {
    if (at_ == tree_.end()) return -1;
    std::memcpy(out, at_->first.data(), kKeyLength);
    return at_->second;
  }

  using Tree = absl::btree_multimap<TreeKey, int32_t>;
  Tree tree_;
  Tree::iterator at_ = tree_.end();
};

}  // namespace

std::unique_ptr<Store> MakeBtree() { return std::make_unique<BtreeStore>(); }

}  // namespace karvo_bench
