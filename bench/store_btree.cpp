// Abseil's absl::btree_multimap in memory: a B-tree with the keys stored
// inline in its nodes (no pointer per key), the bound without I/O for a
// B-tree.
#include <absl/container/btree_map.h>

#include "ordered_map_store.h"

namespace karvo_bench {

std::unique_ptr<Store> MakeBtree() {
  return std::make_unique<OrderedMapStore<absl::btree_multimap<MapKey, int32_t>>>();
}

}  // namespace karvo_bench
