// The handle interface: any number of indexes open at once, each with its own
// state and lock. Calls check the handle, take its lock and run the same
// operations as the thirteen exports; nothing here throws.
#include "api/handles.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/no_destructor.h"
#include "api/operations.h"
#include "karvo.h"
#include "storage/lifecycle.h"

namespace karvo::api {
namespace {

// Every handle made while the library is loaded; closed ones wait in `free`
// to be handed out again.
struct Pool {
  std::mutex lock;
  std::vector<std::unique_ptr<KarvoIndex>> all;
  std::vector<KarvoIndex*> free;
};

Pool& Handles() {
  static NoDestructor<Pool> pool;
  return *pool;
}

bool Live(const KarvoIndex* index) {
  return index != nullptr && index->magic.load(std::memory_order_acquire) == kLiveHandle;
}

// A fresh handle with a closed state, or null when memory is short.
KarvoIndex* Take() {
  State();  // the fork handlers cover handles too
  Pool& pool = Handles();
  std::lock_guard<std::mutex> guard(pool.lock);
  if (!pool.free.empty()) {
    KarvoIndex* index = pool.free.back();
    pool.free.pop_back();
    return index;
  }
  try {
    pool.all.push_back(std::make_unique<KarvoIndex>());
    pool.free.reserve(pool.all.size());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return pool.all.back().get();
}

// Returns a closed handle to the pool, its memory given back.
// REQUIRES: pool.lock held.
void Give(Pool& pool, KarvoIndex* index) {
  index->magic.store(0, std::memory_order_release);
  index->generation.fetch_add(1, std::memory_order_acq_rel);
  storage::ReleaseMemory(index->state.tree.store);
  index->state.tree.depth = 0;
  index->inherited = false;
  pool.free.push_back(index);  // reserved: never throws
}

// The key bytes fitted to the index's key length, blank-padded; false when
// they are longer.
bool KeyFromBytes(const storage::Geometry& g, const void* bytes, size_t length, btree::Key& key) {
  if (length > static_cast<size_t>(g.keyLength)) return false;
  key = btree::FitKeyBytes(g, bytes, length);
  return true;
}

// The frame of a call on a handle: check it, hold its lock, run `body`.
template <typename Body>
KarvoStatus OnHandle(KarvoIndex* index, Body body) {
  if (!Live(index)) return KARVO_ERR_BAD_HANDLE;
  ExportScope scope(index->state);
  if (!Live(index) || index->inherited) return KARVO_ERR_BAD_HANDLE;
  return body(index->state);
}

// The frame of a call with a key: the handle's frame and the fitted key.
template <typename Body>
KarvoStatus WithKey(KarvoIndex* index, const void* key, size_t length, Body body) {
  return OnHandle(index, [&](IndexState& state) {
    if (key == nullptr && length > 0) return KARVO_ERR_BAD_ARGUMENT;
    btree::Key fitted;
    if (!KeyFromBytes(state.tree.store.geometry, key, length, fitted))
      return KARVO_ERR_KEY_TOO_LONG;
    return body(state, fitted);
  });
}

}  // namespace

}  // namespace karvo::api

struct KarvoCursor {
  KarvoIndex* index = nullptr;
  uint32_t generation = 0;  // of the handle when the cursor was made
  std::atomic<uint32_t> magic{0};
  // The entry the cursor is on, when `on`.
  bool on = false;
  karvo::btree::Key key;
  int32_t record = 0;
  // The position it was on, good while the handle's change count is `changes`.
  int16_t depth = 0;
  int16_t currentEntry = 0;
  int32_t node = 0;
  karvo::btree::PathStack path{};
  uint64_t changes = 0;
};

namespace karvo::api {
namespace {

constexpr uint32_t kLiveCursor = 0x4B564355;  // "KVCU"

using btree::TreeState;
using storage::Status;

Status Restore(TreeState& t, const KarvoCursor& c) {
  t.depth = c.depth;
  t.currentEntry = c.currentEntry;
  t.pathStack = c.path;
  return storage::LoadNode(t.store, c.node);
}

// Lands on the entry with this key and record (Yes), or when there is none
// on the first entry with the key or after it (No).
Status SeekEntry(TreeState& t, const btree::Key& key, int32_t record) {
  if (const Status searched = btree::SearchKey(t, key, btree::SearchMode::FindOrNext);
      searched.failed())
    return searched;
  for (int64_t steps = 0; t.depth >= 1; ++steps) {
    if (storage::CompareKeys(storage::KeyAt(t.store, t.currentEntry), key.View()) != 0) break;
    if (storage::RecordAt(t.store, t.currentEntry) == record) return Status::Yes();
    if (steps > btree::WalkLimit(t.store))
      return storage::Refuse(storage::Fault::kDamaged, "walk over equal keys does not end",
                             storage::HeldBlock(t.store));
    const Status stepped = btree::StepForward(t, btree::StepMode::Advance);
    if (stepped.failed()) return stepped;
  }
  if (const Status searched = btree::SearchKey(t, key, btree::SearchMode::FindOrNext);
      searched.failed())
    return searched;
  return Status::No();
}

// The move to the entry before the first one whose key is greater than `key`:
// the last entry with the key, or the last before it.
Status MoveToLastOf(TreeState& t, const btree::Key& key) {
  if (const Status after = btree::MoveAfterKey(t, key); after.failed()) return after;
  return btree::MoveToPrevious(t);
}

// NEXT or PREVIOUS from the entry the cursor was on, in an index that may
// have changed since.
Status StepFrom(TreeState& t, IndexState& state, const KarvoCursor& c, bool forward) {
  if (state.changes == c.changes && Restore(t, c).ran())
    return forward ? btree::MoveToNext(t) : btree::MoveToPrevious(t);
  const Status sought = SeekEntry(t, c.key, c.record);
  if (sought.failed()) return sought;
  if (sought.yes()) return forward ? btree::MoveToNext(t) : btree::MoveToPrevious(t);
  if (forward) return sought;  // on the first entry with the key, or after it
  return MoveToLastOf(t, c.key);
}

KarvoStatus Move(IndexState& state, KarvoCursor& c, KarvoMove move, const btree::Key& seek) {
  TreeState& t = state.tree;
  if (!storage::IsOpen(t.store)) return KARVO_ERR_BAD_HANDLE;
  Status moved;
  switch (move) {
    case KARVO_MOVE_FIRST: moved = btree::MoveToFirst(t); break;
    case KARVO_MOVE_LAST: moved = btree::MoveToLast(t); break;
    case KARVO_MOVE_SEEK_GE:
      moved = btree::SearchKey(t, seek, btree::SearchMode::FindOrNext);
      break;
    case KARVO_MOVE_SEEK_GT: moved = btree::MoveAfterKey(t, seek); break;
    case KARVO_MOVE_SEEK_LT: moved = btree::MoveBeforeKey(t, seek); break;
    case KARVO_MOVE_SEEK_LE: moved = MoveToLastOf(t, seek); break;
    case KARVO_MOVE_NEXT: moved = c.on ? StepFrom(t, state, c, true) : btree::MoveToFirst(t); break;
    case KARVO_MOVE_PREVIOUS:
      moved = c.on ? StepFrom(t, state, c, false) : btree::MoveToLast(t);
      break;
    case KARVO_MOVE_NEXT_KEY:
      moved = c.on ? btree::MoveAfterKey(t, c.key) : btree::MoveToFirst(t);
      break;
    case KARVO_MOVE_PREVIOUS_KEY:
      moved = c.on ? btree::MoveBeforeKey(t, c.key) : btree::MoveToLast(t);
      break;
    default: return KARVO_ERR_BAD_ARGUMENT;
  }
  if (moved.failed()) {
    c.on = false;
    t.depth = 0;
    return FaultStatus(moved);
  }
  if (t.depth < 1) {
    c.on = false;
    return KARVO_NOT_FOUND;
  }
  c.on = true;
  const auto key = storage::KeyAt(t.store, t.currentEntry);
  std::copy(key.begin(), key.end(), c.key.bytes.begin());
  c.key.length = static_cast<int>(key.size());
  c.record = storage::RecordAt(t.store, t.currentEntry);
  c.depth = t.depth;
  c.currentEntry = t.currentEntry;
  c.node = storage::HeldBlock(t.store);
  c.path = t.pathStack;
  c.changes = state.changes;
  return KARVO_OK;
}

// The frame of a call on a cursor: check it and its handle, hold the lock.
template <typename Body>
KarvoStatus OnCursor(KarvoCursor* c, Body body) {
  if (c == nullptr || c->magic.load(std::memory_order_acquire) != kLiveCursor)
    return KARVO_ERR_BAD_HANDLE;
  KarvoIndex* index = c->index;
  if (!Live(index)) return KARVO_ERR_BAD_HANDLE;
  ExportScope scope(index->state);
  if (!Live(index) || index->inherited ||
      index->generation.load(std::memory_order_acquire) != c->generation)
    return KARVO_ERR_BAD_HANDLE;
  return body(index->state);
}

}  // namespace

void LockHandlesForFork() {
  Pool& pool = Handles();
  pool.lock.lock();
  for (const auto& index : pool.all)
    if (Live(index.get())) index->state.lock.lock();
}

void UnlockHandlesAfterFork(bool inChild) {
  Pool& pool = Handles();
  for (const auto& index : pool.all) {
    if (!Live(index.get())) continue;
    if (inChild) {
      AbandonInherited(index->state);
      index->inherited = true;
    }
    index->state.lock.unlock();
  }
  pool.lock.unlock();
}

void CloseHandlesAtUnload() {
  Pool& pool = Handles();
  if (!pool.lock.try_lock()) return;
  std::lock_guard<std::mutex> guard(pool.lock, std::adopt_lock);
  bool allClosed = true;
  for (const auto& index : pool.all) {
    if (!Live(index.get())) continue;
    // A handle a call is using is left as its writes so far have made it.
    if (!index->state.lock.try_lock()) {
      allClosed = false;
      continue;
    }
    storage::CloseIndex(index->state.tree.store);
    Give(pool, index.get());
    index->state.lock.unlock();
  }
  // With no call left in any handle, their memory goes back too.
  if (allClosed) {
    std::vector<KarvoIndex*>().swap(pool.free);
    std::vector<std::unique_ptr<KarvoIndex>>().swap(pool.all);
  }
}

}  // namespace karvo::api

namespace api = karvo::api;

extern "C" {

KARVO_API KarvoStatus KARVO_CALL karvo_create(const char* path, int keyLength, int uniqueKeys) {
  if (path == nullptr || keyLength < 0 || keyLength > karvo::storage::kMaxKeyLength)
    return KARVO_ERR_BAD_ARGUMENT;
  KarvoIndex* scratch = api::Take();
  if (scratch == nullptr) return KARVO_ERR_NO_MEMORY;
  const karvo::storage::CreateOutcome outcome =
      karvo::storage::CreateIndex(scratch->state.tree.store, path, static_cast<int16_t>(keyLength),
                                  static_cast<int16_t>(uniqueKeys != 0));
  api::Pool& pool = api::Handles();
  std::lock_guard<std::mutex> guard(pool.lock);
  api::Give(pool, scratch);
  return api::CreateStatus(outcome);
}

KARVO_API KarvoStatus KARVO_CALL karvo_open(const char* path, unsigned flags, int waitMs,
                                            KarvoIndex** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr || waitMs < 0 || (flags & ~KARVO_OPEN_READ_ONLY) != 0)
    return KARVO_ERR_BAD_ARGUMENT;
  KarvoIndex* index = api::Take();
  if (index == nullptr) return KARVO_ERR_NO_MEMORY;
  karvo::storage::OpenOptions options;
  options.readOnly = (flags & KARVO_OPEN_READ_ONLY) != 0;
  options.waitMs = waitMs;
  const karvo::storage::OpenResult opened =
      karvo::storage::OpenIndex(index->state.tree.store, path, options);
  if (opened.outcome != karvo::storage::OpenOutcome::kOpened) {
    api::Pool& pool = api::Handles();
    std::lock_guard<std::mutex> guard(pool.lock);
    api::Give(pool, index);
    return api::OpenStatus(opened.outcome);
  }
  index->state.tree.depth = 0;
  index->state.unloaded = false;
  index->magic.store(api::kLiveHandle, std::memory_order_release);
  *out = index;
  return KARVO_OK;
}

KARVO_API KarvoStatus KARVO_CALL karvo_close(KarvoIndex* index) {
  if (!api::Live(index)) return KARVO_ERR_BAD_HANDLE;
  api::Pool& pool = api::Handles();
  std::lock_guard<std::mutex> poolGuard(pool.lock);
  if (!api::Live(index)) return KARVO_ERR_BAD_HANDLE;
  KarvoStatus status = KARVO_OK;
  {
    api::ExportScope scope(index->state);
    // A forked child's handle lets go of nothing but its memory: the file
    // is the parent's.
    if (!index->inherited && !karvo::storage::CloseIndex(index->state.tree.store))
      status = KARVO_ERR_IO;
    api::Give(pool, index);
  }
  return status;
}

KARVO_API KarvoStatus KARVO_CALL karvo_add(KarvoIndex* index, const void* key, size_t length,
                                           int32_t record) {
  return api::WithKey(index, key, length, [&](api::IndexState& state, const karvo::btree::Key& k) {
    return api::Change(state, true, k, record);
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_delete(KarvoIndex* index, const void* key, size_t length,
                                              int32_t record) {
  return api::WithKey(index, key, length, [&](api::IndexState& state, const karvo::btree::Key& k) {
    return api::Change(state, false, k, record);
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_find(KarvoIndex* index, const void* key, size_t length,
                                            int32_t* record) {
  if (record == nullptr) return KARVO_ERR_BAD_ARGUMENT;
  *record = -1;
  return api::WithKey(index, key, length, [&](api::IndexState& state, const karvo::btree::Key& k) {
    return api::Find(state, k, *record);
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_info(KarvoIndex* index, int* keyLength, int* uniqueKeys,
                                            int64_t* entries) {
  return api::OnHandle(index, [&](api::IndexState& state) {
    const karvo::storage::BlockStore& s = state.tree.store;
    if (keyLength != nullptr) *keyLength = s.geometry.keyLength;
    if (uniqueKeys != nullptr) *uniqueKeys = karvo::storage::UniqueKeys(s) ? 1 : 0;
    if (entries != nullptr)
      *entries = karvo::storage::GetU32(s.headerBuffer, karvo::storage::kKeyCountOffset);
    return KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_open(KarvoIndex* index, KarvoCursor** out) {
  if (out == nullptr) return KARVO_ERR_BAD_ARGUMENT;
  *out = nullptr;
  return api::OnHandle(index, [&](api::IndexState&) {
    auto* cursor = new (std::nothrow) KarvoCursor;
    if (cursor == nullptr) return KARVO_ERR_NO_MEMORY;
    cursor->index = index;
    cursor->generation = index->generation.load(std::memory_order_acquire);
    cursor->magic.store(api::kLiveCursor, std::memory_order_release);
    *out = cursor;
    return KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_close(KarvoCursor* cursor) {
  if (cursor == nullptr || cursor->magic.load(std::memory_order_acquire) != api::kLiveCursor)
    return KARVO_ERR_BAD_HANDLE;
  cursor->magic.store(0, std::memory_order_release);
  delete cursor;
  return KARVO_OK;
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_move(KarvoCursor* cursor, KarvoMove move,
                                                   const void* key, size_t length) {
  return api::OnCursor(cursor, [&](api::IndexState& state) {
    karvo::btree::Key seek;
    const bool seeks = move == KARVO_MOVE_SEEK_GE || move == KARVO_MOVE_SEEK_GT ||
                       move == KARVO_MOVE_SEEK_LE || move == KARVO_MOVE_SEEK_LT;
    if (seeks) {
      if (key == nullptr && length > 0) return KARVO_ERR_BAD_ARGUMENT;
      if (!api::KeyFromBytes(state.tree.store.geometry, key, length, seek))
        return KARVO_ERR_KEY_TOO_LONG;
    }
    return api::Move(state, *cursor, move, seek);
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_entry(KarvoCursor* cursor, void* key, size_t capacity,
                                                    int32_t* record) {
  return api::OnCursor(cursor, [&](api::IndexState& state) {
    if (!cursor->on) return KARVO_NOT_FOUND;
    const auto length = static_cast<size_t>(state.tree.store.geometry.keyLength);
    if (key != nullptr) {
      if (capacity < length) return KARVO_ERR_BAD_ARGUMENT;
      std::memcpy(key, cursor->key.bytes.data(), length);
    }
    if (record != nullptr) *record = cursor->record;
    return KARVO_OK;
  });
}

KARVO_API const char* KARVO_CALL karvo_status_message(KarvoStatus status) {
  switch (status) {
    case KARVO_OK: return "done";
    case KARVO_NOT_FOUND: return "no such entry";
    case KARVO_KEY_PRESENT: return "the key is present and the index's keys are unique";
    case KARVO_ERR_NO_SUCH_FILE: return "no such file";
    case KARVO_ERR_LOCKED: return "another process or handle holds the index";
    case KARVO_ERR_NOT_AN_INDEX: return "not an index file";
    case KARVO_ERR_DAMAGED: return "the index is damaged";
    case KARVO_ERR_IO: return "the system failed a read or a write";
    case KARVO_ERR_BAD_ARGUMENT: return "bad argument";
    case KARVO_ERR_KEY_TOO_LONG: return "the key is longer than the index's key length";
    case KARVO_ERR_READ_ONLY: return "the index is open read-only";
    case KARVO_ERR_NEEDS_WRITER:
      return "its last host ended during or after a change; a writer's open must mend it first";
    case KARVO_ERR_CANNOT_OPEN: return "the file cannot be opened (permission, or not a file)";
    case KARVO_ERR_NO_MEMORY: return "out of memory";
    case KARVO_ERR_BAD_HANDLE: return "not an open handle (null, closed, or inherited by fork)";
    case KARVO_ERR_NO_INDEX_OPEN: return "no index is open";
    case KARVO_ERR_JOURNAL:
      return "a file at the index's journal name cannot be read, checked or trusted; it is left "
             "as it is and the index is not used";
  }
  return "unknown status";
}

}  // extern "C"
