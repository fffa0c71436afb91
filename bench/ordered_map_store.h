// An in-memory ordered multimap of fixed-length keys as a store: the bound
// without I/O. Used for std::multimap and absl::btree_multimap, whose insert
// places an equal key after the ones present, the order Karvo keeps.
#pragma once

#include <array>
#include <cstring>

#include "stores.h"
#include "workload.h"

namespace karvo_bench {

using MapKey = std::array<uint8_t, kKeyLength>;

inline MapKey ToKey(const char* key) {
  MapKey k;
  std::memcpy(k.data(), key, kKeyLength);
  return k;
}

template <typename Map>
class OrderedMapStore final : public Store {
 public:
  void Create(const std::string&, bool) override { map_.clear(); }
  void BeginPhase(bool) override { at_ = map_.end(); }
  void EndPhase() override {}
  void Insert(const char* key, int32_t record) override { map_.emplace(ToKey(key), record); }
  bool Erase(const char* key, int32_t record) override {
    auto [it, end] = map_.equal_range(ToKey(key));
    for (; it != end; ++it) {
      if (it->second == record) {
        map_.erase(it);
        return true;
      }
    }
    return false;
  }
  int32_t Find(const char* key) override {
    const MapKey k = ToKey(key);
    // lower_bound, not find: find may land on any of the equal entries.
    auto it = map_.lower_bound(k);
    return it != map_.end() && it->first == k ? it->second : -1;
  }
  int32_t NextKey(const char* key, char* out) override {
    at_ = map_.upper_bound(ToKey(key));
    return Land(out);
  }
  int32_t First(char* out) override {
    at_ = map_.begin();
    return Land(out);
  }
  int32_t Next(char* out) override {
    if (at_ != map_.end()) ++at_;
    return Land(out);
  }
  int32_t Last(char* out) override {
    at_ = map_.end();
    return Previous(out);
  }
  int32_t Previous(char* out) override {
    if (at_ == map_.begin()) {
      at_ = map_.end();
      return -1;
    }
    --at_;
    return Land(out);
  }
  int64_t FileBytes() override { return 0; }

 private:
  int32_t Land(char* out) {
    if (at_ == map_.end()) return -1;
    std::memcpy(out, at_->first.data(), kKeyLength);
    return at_->second;
  }

  Map map_;
  typename Map::iterator at_ = map_.end();
};

}  // namespace karvo_bench
