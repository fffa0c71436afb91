// The handles of the handle interface: each one an IndexState of its own.
// Handles live in a pool and are never given back to the system while the
// library is loaded, so that a closed handle a host still passes is known as
// closed (its memory is a dead handle, or a live one made since), not read
// as freed memory. Cursors live in a pool of their own for the same reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "api/index_state.h"

struct KarvoCursor;

struct KarvoIndex {
  karvo::api::IndexState state;
  // kLiveHandle while open; anything else once closed.
  std::atomic<uint32_t> magic{0};
  // Set in a forked child: the handle's file belongs to the parent.
  bool inherited = false;
  // Counts the closes of this handle, so that a cursor made before the last
  // close knows its handle is gone.
  std::atomic<uint32_t> generation{0};
  // The open cursors, whose places every change through the handle keeps,
  // and the parent of each node their paths have passed or a change has
  // linked, from which a path to a place is found again after a change.
  // Guarded by state.lock.
  std::vector<KarvoCursor*> cursors;
  std::unordered_map<int32_t, int32_t> parents;
};

namespace karvo::api {

inline constexpr uint32_t kLiveHandle = 0x4B564958;  // "KVIX"

// For the fork hooks: takes every live handle's lock (the pool's too), and
// lets go of them in the parent, or in the child after marking every handle
// inherited and letting go of its files without writing.
void LockHandlesForFork();
void UnlockHandlesAfterFork(bool inChild);

// For the unload hook: closes every live handle that no call is using.
void CloseHandlesAtUnload();

}  // namespace karvo::api
