// std::multimap in memory: the bound with no I/O at all.
#include <map>

#include "ordered_map_store.h"

namespace karvo_bench {

std::unique_ptr<Store> MakeMultimap() {
  return std::make_unique<OrderedMapStore<std::multimap<MapKey, int32_t>>>();
}

}  // namespace karvo_bench
