// IndexState: the one library-wide record behind the exports. It holds the
// engine's state (block store, position, lastStatus) and the result of the
// last positioning export; one mutex serialises every export, so calls from
// several threads run one at a time.
#pragma once

#include <cstdint>
#include <mutex>

#include "btree/tree.h"

namespace karvo::api {

struct IndexState {
  btree::TreeState tree;
  // The result of the last positioning export; 1 until the first one.
  int32_t lastResult = 1;
  std::mutex lock;
};

// The library's one state, set up before any export can run.
IndexState& State();

}  // namespace karvo::api
