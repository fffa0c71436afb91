// The handles of the handle interface: each one an IndexState of its own.
// Handles live in a pool and are never given back to the system while the
// library is loaded, so that a closed handle a host still passes is known as
// closed (its memory is a dead handle, or a live one made since), not read
// as freed memory. Cursors live in a pool of their own for the same reason.
#pragma once

#include <array>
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
  // Taken from the pool by an open or a create that has not yet made it live
  // or given it back; changed only under the pool's lock.
  bool opening = false;
  // Its lock was taken by the fork handler before the fork; only the forking
  // thread touches it, under the pool's lock.
  bool heldForFork = false;
  // Opened with KARVO_OPEN_SHARED: each call takes the file and lets go of
  // it at its end, unless a transaction holds it; waitMs bounds each wait.
  bool shared = false;
  int waitMs = 0;
  // A read transaction is open: the file is held to read (shared) until
  // karvo_commit or karvo_rollback, and changes are refused.
  bool reading = false;
  // What karvo_error_detail gives: the words of the last failed call beyond
  // its status, "" after one that succeeded. Guarded by state.lock.
  std::array<char, 160> detail{};
  // Counts the closes of this handle, so that a cursor made before the last
  // close knows its handle is gone.
  std::atomic<uint32_t> generation{0};
  // The open cursors, whose places every change through the handle keeps,
  // and the parent of each node their paths have passed or a change has
  // linked, from which a path to a place is found again after a change.
  // Guarded by state.lock.
  std::vector<KarvoCursor*> cursors;
  std::unordered_map<int32_t, int32_t> parents;
  // What a change tracks of the cursors' places, kept from one change to
  // the next so that its vectors' memory is reused. Guarded by state.lock.
  karvo::btree::Tracking tracking;
};

namespace karvo::api {

inline constexpr uint32_t kLiveHandle = 0x4B564958;  // "KVIX"

// For the fork hooks: takes the pools' locks and every live handle's lock,
// and lets go of exactly the locks it took, in the parent, or in the child
// after marking those handles inherited and letting go of their files without
// writing. A handle becomes live only under the pool's lock, so none becomes
// live during a fork; one that an open or a create was still making is, in
// the child, whose copy of that call never returns, let go of (its files
// without writing) and put back in the pool.
void LockHandlesForFork();
void UnlockHandlesAfterFork(bool inChild);

// For the unload hook: closes every live handle that no call is using.
void CloseHandlesAtUnload();

}  // namespace karvo::api
