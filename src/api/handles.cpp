// The handle interface: any number of indexes open at once, each with its own
// state and lock. Calls check the handle, take its lock (and, for a shared
// handle, its file) and run the same operations as the thirteen exports;
// nothing here throws.
#include "api/handles.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/no_destructor.h"
#include "api/operations.h"
#include "btree/open.h"
#include "karvo.h"
#include "storage/lifecycle.h"
#include "storage/node_cache.h"

namespace karvo::api {
namespace {

// Every handle (or cursor) made while the library is loaded; closed ones
// wait in `free` to be handed out again.
template <typename T>
struct Pool {
  std::mutex lock;
  std::vector<std::unique_ptr<T>> all;
  std::vector<T*> free;
};

// One that was closed, or a new one, passed to `taken` under the pool's
// lock; null when memory is short.
template <typename T, typename Taken>
T* TakeFrom(Pool<T>& pool, Taken taken) {
  std::lock_guard<std::mutex> guard(pool.lock);
  if (!pool.free.empty()) {
    T* item = pool.free.back();
    pool.free.pop_back();
    taken(*item);
    return item;
  }
  try {
    pool.all.push_back(std::make_unique<T>());
    pool.free.reserve(pool.all.size());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  taken(*pool.all.back());
  return pool.all.back().get();
}

template <typename T>
T* TakeFrom(Pool<T>& pool) {
  return TakeFrom(pool, [](T&) {});
}

Pool<KarvoIndex>& Handles() {
  static NoDestructor<Pool<KarvoIndex>> pool;
  return *pool;
}

bool Live(const KarvoIndex* index) {
  return index != nullptr && index->magic.load(std::memory_order_acquire) == kLiveHandle;
}

// A fresh handle with a closed state, or null when memory is short.
KarvoIndex* Take() {
  State();  // the fork handlers cover handles too
  // Marked as being opened under the pool's lock, which the fork handlers
  // hold across a fork.
  return TakeFrom(Handles(), [](KarvoIndex& index) { index.opening = true; });
}

// Returns a closed handle to the pool, its memory given back.
// REQUIRES: pool.lock held.
void Give(Pool<KarvoIndex>& pool, KarvoIndex* index) {
  index->magic.store(0, std::memory_order_release);
  index->generation.fetch_add(1, std::memory_order_acq_rel);
  // A forked child's copy of a transaction the parent goes on with, or one
  // a failed open left: the next handle made from this one starts with none,
  // and with the default budget.
  storage::RollBackTransaction(index->state.tree.store);
  storage::SetTransactionBudget(index->state.tree.store, 0);
  storage::ReleaseMemory(index->state.tree.store);
  // The cursors stay open until closed, as cursors of a closed handle.
  std::vector<KarvoCursor*>().swap(index->cursors);
  std::unordered_map<int32_t, int32_t>().swap(index->parents);
  index->state.tree.depth = 0;
  index->state.transaction = IndexState::Transaction::kNone;
  index->shared = false;
  index->waitMs = 0;
  index->reading = false;
  index->detail[0] = '\0';
  index->inherited = false;
  index->opening = false;
  pool.free.push_back(index);  // reserved: never throws
}

// The key bytes fitted to the index's key length, blank-padded; false when
// they are longer.
bool KeyFromBytes(const storage::Geometry& g, const void* bytes, size_t length, btree::Key& key) {
  if (length > static_cast<size_t>(g.keyLength)) return false;
  key = btree::FitKeyBytes(g, bytes, length);
  return true;
}

using Clock = std::chrono::steady_clock;

// The words of a wait from `start` for `what` that gave up, into `detail`.
void SayWaitedInto(std::array<char, 160>& detail, Clock::time_point start, int waitMs,
                   const char* what) {
  if (waitMs == 0) {
    std::snprintf(detail.data(), detail.size(), "did not wait (waitMs 0) for %s", what);
    return;
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::snprintf(detail.data(), detail.size(), "waited %lld ms for %s",
                static_cast<long long>(waited), what);
}

// The detail of a call of the handle that waited from `start` for `what`
// and gave up.
void SayWaited(KarvoIndex& ix, Clock::time_point start, const char* what) {
  SayWaitedInto(ix.detail, start, ix.waitMs, what);
}

// What karvo_error_detail(NULL) gives: the words of this thread's last
// karvo_open or karvo_create beyond its status.
std::array<char, 160>& OpenDetail() {
  thread_local std::array<char, 160> detail{};
  return detail;
}

void SayOpenFailed(const storage::OpenResult& opened, Clock::time_point start, int waitMs) {
  std::array<char, 160>& detail = OpenDetail();
  if (opened.outcome == storage::OpenOutcome::kLocked && waitMs > 0) {
    SayWaitedInto(detail, start, waitMs, "another holder of the file");
  } else if (opened.detail != nullptr) {
    std::snprintf(detail.data(), detail.size(), "%s", opened.detail);
  }
}

// The cursors' places after another handle changed the index (cursors below).
void OthersChanged(KarvoIndex& ix);

// A transaction of the handle holds its file from its begin to its end.
bool HeldByTransaction(const KarvoIndex& ix) {
  return ix.reading || ix.state.transaction != IndexState::Transaction::kNone;
}

// Takes a shared handle's file for `hold`, unless a transaction of the
// handle holds it already: KARVO_OK, or the error of a take that failed,
// said in the handle's detail.
// A call of the handle that asks for `hold` takes the file and lets go of
// it itself: a shared handle's, outside a transaction.
bool TakesForCall(const KarvoIndex& ix, storage::Hold hold) {
  return ix.shared && hold != storage::Hold::kNone && !HeldByTransaction(ix) &&
         storage::IsOpen(ix.state.tree.store);
}

KarvoStatus TakeForCall(KarvoIndex& ix, storage::Hold hold) {
  storage::BlockStore& s = ix.state.tree.store;
  if (!TakesForCall(ix, hold)) return KARVO_OK;
  const Clock::time_point start = Clock::now();
  const storage::Taken taken = storage::TakeFile(s, hold, ix.waitMs);
  if (taken.status.failed()) {
    if (taken.status.fault == storage::Fault::kBusy) {
      SayWaited(ix, start,
                hold == storage::Hold::kRead ? "another handle's commit to end"
                                             : "another handle's change or transaction to end");
    } else {
      std::snprintf(ix.detail.data(), ix.detail.size(), "%s (block %d)", taken.status.detail,
                    static_cast<int>(taken.status.block));
    }
    return FaultStatus(taken.status);
  }
  if (taken.changed) OthersChanged(ix);
  return KARVO_OK;
}

// Lets go of what TakeForCall took, at the end of a call.
void LetGoAfterCall(KarvoIndex& ix, storage::Hold hold) {
  if (TakesForCall(ix, hold)) storage::LetGoOfFile(ix.state.tree.store);
}

// Runs `body` with the handle's file held for `hold` (a shared handle's, for
// the call; every other handle holds its file while it is open).
// A read first goes without any lock, answered from what the store holds
// when the file is as the store last validated it (storage::TryReadUnlocked).
// One that needs a block the store does not hold stops part-way, its
// answer thrown away (`body` leaves no trace then but the handle's detail,
// cleared here, and its outputs, which the second run writes again), and
// runs again the locked way.
template <typename Body>
KarvoStatus Held(KarvoIndex& ix, storage::Hold hold, Body body) {
  storage::BlockStore& s = ix.state.tree.store;
  if (hold == storage::Hold::kRead && TakesForCall(ix, hold) && storage::TryReadUnlocked(s)) {
    const KarvoStatus status = body();
    if (storage::EndUnlockedRead(s)) return status;
    ix.detail[0] = '\0';
  }
  if (const KarvoStatus taken = TakeForCall(ix, hold); taken != KARVO_OK) return taken;
  // The clock is read only where a wait can happen: a shared handle's.
  const Clock::time_point start = ix.shared ? Clock::now() : Clock::time_point{};
  const KarvoStatus status = body();
  // Only a commit that the readers kept waiting ends a call so.
  if (status == KARVO_ERR_LOCKED && ix.shared && ix.detail[0] == '\0')
    SayWaited(ix, start, "other handles' reads to end; nothing was written");
  LetGoAfterCall(ix, hold);
  return status;
}

// Why a change may not be asked of the handle at all: KARVO_OK when it may.
KarvoStatus ChangeRefused(const KarvoIndex& ix) {
  if (storage::IsReadOnly(ix.state.tree.store)) return KARVO_ERR_READ_ONLY;
  if (ix.reading) return KARVO_ERR_READ_TRANSACTION;
  return KARVO_OK;
}

// The frame of a call on a handle: check it, hold its lock, run `body`.
template <typename Body>
KarvoStatus OnHandle(KarvoIndex* index, Body body) {
  if (!Live(index)) return KARVO_ERR_BAD_HANDLE;
  ExportScope scope(index->state);
  if (!Live(index) || index->inherited) return KARVO_ERR_BAD_HANDLE;
  index->detail[0] = '\0';
  return body(index->state);
}

// The frame of a call with a key: the handle's frame and the fitted key,
// then `body` with the file held for `hold`. A change refused for the
// handle's kind takes nothing.
template <typename Body>
KarvoStatus WithKey(KarvoIndex* index, storage::Hold hold, const void* key, size_t length,
                    Body body) {
  return OnHandle(index, [&](IndexState& state) {
    if (key == nullptr && length > 0) return KARVO_ERR_BAD_ARGUMENT;
    btree::Key fitted;
    if (!KeyFromBytes(storage::GeometryOf(state.tree.store), key, length, fitted))
      return KARVO_ERR_KEY_TOO_LONG;
    if (hold == storage::Hold::kWrite && storage::IsOpen(state.tree.store))
      if (const KarvoStatus refused = ChangeRefused(*index); refused != KARVO_OK) return refused;
    return Held(*index, hold, [&] { return body(state, fitted); });
  });
}

}  // namespace

}  // namespace karvo::api

struct KarvoCursor {
  KarvoIndex* index = nullptr;
  uint32_t generation = 0;  // of the handle when the cursor was made
  // kLiveCursor from open to close; the cursor's memory stays in the pool.
  std::atomic<uint32_t> magic{0};
  // Off the index, or at `place`: on an entry, or in the gap beside one.
  bool off = true;
  // Off with its place unknown, and why: a change failed part-way and left
  // the file holding it or not (KARVO_ERR_IO), or the transaction the place
  // was in was rolled back (KARVO_ERR_ROLLED_BACK). NEXT or PREVIOUS give
  // that status until a move that needs no place (FIRST, LAST, a SEEK)
  // lands it again. KARVO_OK: not lost.
  KarvoStatus lost = KARVO_OK;
  // On the index, but another handle changed it since `place` was found:
  // the place is found again from `key` and `record` (see Refound).
  bool refind = false;
  karvo::btree::TrackedPlace place;
  // On an entry: its key and record. In a gap: the key of the entry whose
  // removal left it; an entry added there with a smaller key falls behind
  // the cursor, one with this key or a greater one ahead of it.
  karvo::btree::Key key;
  int32_t record = 0;
  // The path to place.ref as the last move left it, good while the handle's
  // change count is `changes`.
  int16_t depth = 0;
  karvo::btree::PathStack path{};
  uint64_t changes = 0;
};

namespace karvo::api {
namespace {

constexpr uint32_t kLiveCursor = 0x4B564355;  // "KVCU"

using btree::EntryRef;
using btree::PlaceSide;
using btree::TrackedPlace;
using btree::TreeState;
using storage::Status;

Pool<KarvoCursor>& Cursors() {
  static NoDestructor<Pool<KarvoCursor>> pool;
  return *pool;
}

// A cursor off the index, or null when memory is short. The pool's lock is
// taken alone, never with a handle's.
KarvoCursor* TakeCursor() {
  KarvoCursor* c = TakeFrom(Cursors());
  if (c != nullptr) {
    c->off = true;
    c->lost = KARVO_OK;
    c->refind = false;
    c->changes = 0;
  }
  return c;
}

void GiveCursor(KarvoCursor* c) {
  Pool<KarvoCursor>& pool = Cursors();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.free.push_back(c);  // reserved: never throws
}

// The position on ref, with its path from the root found through the
// parents the handle knows, each checked against the node's child fields.
Status PathTo(TreeState& t, const KarvoIndex& ix, EntryRef ref) {
  storage::BlockStore& s = t.store;
  std::array<int32_t, storage::kMaxDepth + 1> chain{};
  int n = 0;
  for (int32_t node = ref.block;;) {
    if (n >= storage::kMaxDepth)
      return storage::Refuse(storage::Fault::kDamaged, "tree deeper than the path stack", node);
    chain[static_cast<size_t>(n++)] = node;
    if (node == storage::RootNode(s)) break;
    const auto parent = ix.parents.find(node);
    if (parent == ix.parents.end())
      return storage::Refuse(storage::Fault::kDamaged, "no path to the cursor's node", node);
    node = parent->second;
  }
  t.depth = static_cast<int16_t>(n);
  for (int level = 1; level < n; ++level) {
    const int32_t parent = chain[static_cast<size_t>(n - level)];
    const int32_t child = chain[static_cast<size_t>(n - level - 1)];
    storage::NodeView above;
    if (const Status loaded = storage::LoadNode(s, parent, above); loaded.failed()) return loaded;
    int j = 0;
    while (j <= storage::NodeCount(above) && storage::ChildAt(s, above, j) != child) ++j;
    if (j > storage::NodeCount(above))
      return storage::Refuse(storage::Fault::kDamaged, "the cursor's path does not hold", parent);
    t.pathStack[static_cast<size_t>(level)] = {parent, j + 1};
  }
  if (const Status loaded = storage::LoadNode(s, ref.block, t.current); loaded.failed())
    return loaded;
  if (ref.index < 1 || ref.index > storage::NodeCount(t.current))
    return storage::Refuse(storage::Fault::kDamaged, "the cursor's entry is not in its node",
                           ref.block);
  t.pathStack[static_cast<size_t>(n)] = {ref.block, ref.index};
  t.currentEntry = static_cast<int16_t>(ref.index);
  return Status::Yes();
}

// The position on the entry the cursor's place names.
Status Restore(TreeState& t, const IndexState& state, const KarvoIndex& ix, const KarvoCursor& c) {
  if (state.changes != c.changes) return PathTo(t, ix, c.place.ref);
  t.depth = c.depth;
  t.currentEntry = static_cast<int16_t>(c.place.ref.index);
  t.pathStack = c.path;
  return storage::LoadNode(t.store, c.place.ref.block, t.current);
}

// The move to the entry before the first one whose key is greater than `key`:
// the last entry with the key, or the last before it.
Status MoveToLastOf(TreeState& t, const btree::Key& key) {
  if (const Status after = btree::MoveAfterKey(t, key); after.failed()) return after;
  return btree::MoveToPrevious(t);
}

// NEXT or PREVIOUS from the cursor's place, in an index that may have
// changed since: from a gap, the entry on that side of it.
Status StepFrom(TreeState& t, const IndexState& state, const KarvoIndex& ix, const KarvoCursor& c,
                bool forward) {
  if (c.place.side == PlaceSide::kEmpty)
    return forward ? btree::MoveToFirst(t) : btree::MoveToLast(t);
  if (const Status placed = Restore(t, state, ix, c); placed.failed()) return placed;
  if (c.place.side == (forward ? PlaceSide::kBefore : PlaceSide::kAfter)) return Status::Yes();
  return forward ? btree::MoveToNext(t) : btree::MoveToPrevious(t);
}

// The position on the last entry with key and record, walking back from the
// last entry with the key; No (the position anywhere) when there is none.
Status LastEqual(TreeState& t, const btree::Key& key, int32_t record) {
  if (const Status last = MoveToLastOf(t, key); last.failed()) return last;
  for (int64_t steps = 0; t.depth >= 1; ++steps) {
    if (storage::CompareKeys(btree::CurrentKey(t), key.View()) != 0) return Status::No();
    if (btree::CurrentRecord(t) == record) return Status::Yes();
    if (steps > btree::WalkLimit(t.store))
      return storage::Refuse(storage::Fault::kDamaged, "walk over equal keys does not end",
                             t.current.block);
    if (const Status stepped = btree::MoveToPrevious(t); stepped.failed()) return stepped;
  }
  return Status::No();
}

// NEXT or PREVIOUS of a cursor whose index another handle changed: its
// block and entry numbers may name anything now, so it goes on from its key
// and record. On an entry that is still there (the first such going
// forward, the last going back), the entry after (before) it; otherwise
// (deleted, or the cursor stood in a gap) the first entry with a key >= the
// cursor's going forward, the last with a key <= it going back. No entry
// that stayed is missed; entries with the cursor's key may be met again.
Status Refound(TreeState& t, const KarvoCursor& c, bool forward) {
  if (c.place.side == PlaceSide::kOn) {
    const Status found =
        forward ? btree::WalkEqualKeys(
                      t, c.key,
                      [&](const TreeState& at) { return btree::CurrentRecord(at) == c.record; })
                : LastEqual(t, c.key, c.record);
    if (found.failed()) return found;
    if (found.yes()) return forward ? btree::MoveToNext(t) : btree::MoveToPrevious(t);
  }
  return forward ? btree::SearchKey(t, c.key, btree::SearchMode::FindOrNext)
                 : MoveToLastOf(t, c.key);
}

// The cursor on the entry at the position.
KarvoStatus Capture(const KarvoIndex& ix, KarvoCursor& c, const TreeState& t) {
  c.off = false;
  c.refind = false;
  c.place = {PlaceSide::kOn, {t.current.block, t.currentEntry}};
  const auto key = btree::CurrentKey(t);
  std::copy(key.begin(), key.end(), c.key.bytes.begin());
  c.key.length = static_cast<int>(key.size());
  c.record = btree::CurrentRecord(t);
  c.depth = t.depth;
  c.path = t.pathStack;
  c.changes = ix.state.changes;
  return KARVO_OK;
}

// Before a delete through a cursor whose index another handle changed: the
// cursor on the first entry with its key and record, with its path;
// KARVO_NOT_FOUND, the cursor as it was, when there is none.
KarvoStatus RefindToDelete(KarvoIndex& ix, KarvoCursor& c) {
  if (!c.refind) return KARVO_OK;
  TreeState& t = ix.state.tree;
  const Status found = btree::WalkEqualKeys(
      t, c.key, [&](const TreeState& at) { return btree::CurrentRecord(at) == c.record; });
  if (found.failed()) {
    t.depth = 0;
    return FaultStatus(found);
  }
  if (!found.yes()) return KARVO_NOT_FOUND;
  return Capture(ix, c, t);
}

// What a read that stopped part-way without the file's locks gives: never
// seen, as the call runs again with the file taken.
constexpr KarvoStatus kReadAgain = KARVO_ERR_IO;

// The cursor where a move that came to `moved` left the tree's position:
// off the index (a fault, or no entry there), or on the entry.
KarvoStatus Land(const KarvoIndex& ix, KarvoCursor& c, TreeState& t, const Status& moved) {
  c.lost = KARVO_OK;
  if (moved.failed()) {
    c.off = true;
    t.depth = 0;
    return FaultStatus(moved);
  }
  if (t.depth < 1) {
    c.off = true;
    return KARVO_NOT_FOUND;
  }
  return Capture(ix, c, t);
}

// The tree's position moved as `move` asks from the cursor's place, into
// `moved`; the cursor itself as it was. Anything but KARVO_OK ends the move
// with that status: the cursor has no place to move from, a write that
// failed cannot be put back, the move is unknown, or a read without the
// file's locks met a block its store does not hold (kReadAgain).
KarvoStatus MoveTree(KarvoIndex& ix, KarvoCursor& c, KarvoMove move, const btree::Key& seek,
                     Status& moved) {
  IndexState& state = ix.state;
  TreeState& t = state.tree;
  if (!storage::IsOpen(t.store)) return KARVO_ERR_BAD_HANDLE;
  const bool fromPlace = move == KARVO_MOVE_NEXT || move == KARVO_MOVE_PREVIOUS ||
                         move == KARVO_MOVE_NEXT_KEY || move == KARVO_MOVE_PREVIOUS_KEY;
  if (c.lost != KARVO_OK && fromPlace) return c.lost;
  if (const KarvoStatus ready = PutBackFailedWrite(state); ready != KARVO_OK) {
    // Its place is kept for no later move to trust: it is lost, as after
    // a change that failed so.
    if (!c.off) c.lost = ready;
    c.off = true;
    return ready;
  }
  switch (move) {
    case KARVO_MOVE_FIRST: moved = btree::MoveToFirst(t); break;
    case KARVO_MOVE_LAST: moved = btree::MoveToLast(t); break;
    case KARVO_MOVE_SEEK_GE:
      moved = btree::SearchKey(t, seek, btree::SearchMode::FindOrNext);
      break;
    case KARVO_MOVE_SEEK_GT: moved = btree::MoveAfterKey(t, seek); break;
    case KARVO_MOVE_SEEK_LT: moved = btree::MoveBeforeKey(t, seek); break;
    case KARVO_MOVE_SEEK_LE: moved = MoveToLastOf(t, seek); break;
    case KARVO_MOVE_NEXT:
      moved = c.off      ? btree::MoveToFirst(t)
              : c.refind ? Refound(t, c, true)
                         : StepFrom(t, state, ix, c, true);
      break;
    case KARVO_MOVE_PREVIOUS:
      moved = c.off      ? btree::MoveToLast(t)
              : c.refind ? Refound(t, c, false)
                         : StepFrom(t, state, ix, c, false);
      break;
    case KARVO_MOVE_NEXT_KEY:
      moved = c.off ? btree::MoveToFirst(t) : btree::MoveAfterKey(t, c.key);
      break;
    case KARVO_MOVE_PREVIOUS_KEY:
      moved = c.off ? btree::MoveToLast(t) : btree::MoveBeforeKey(t, c.key);
      break;
    default: return KARVO_ERR_BAD_ARGUMENT;
  }
  return storage::UnlockedReadMissed(t.store) ? kReadAgain : KARVO_OK;
}

KarvoStatus Move(KarvoIndex& ix, KarvoCursor& c, KarvoMove move, const btree::Key& seek) {
  Status moved;
  if (const KarvoStatus stopped = MoveTree(ix, c, move, seek, moved); stopped != KARVO_OK)
    return stopped;
  return Land(ix, c, ix.state.tree, moved);
}

// The entries after (NEXT) or before (PREVIOUS) the cursor's place, up to n,
// into keys and records; the first one is the one Move would land on, the
// rest are plain steps of the tree under the same lock. The cursor ends on
// the last entry copied, so that the next call goes on after it.
// The cursor stays where it was until the last entry is copied, so that a
// read without the file's locks that stops part-way leaves it untouched.
KarvoStatus Read(KarvoIndex& ix, KarvoCursor& c, KarvoMove move, uint8_t* keys, int32_t* records,
                 size_t n, size_t& got) {
  TreeState& t = ix.state.tree;
  got = 0;
  Status moved;
  if (const KarvoStatus stopped = MoveTree(ix, c, move, btree::Key(), moved); stopped != KARVO_OK)
    return stopped;
  if (moved.failed() || t.depth < 1) return Land(ix, c, t, moved);
  const bool forward = move == KARVO_MOVE_NEXT;
  const auto length = static_cast<size_t>(storage::GeometryOf(t.store).keyLength);
  for (;;) {
    if (keys != nullptr) std::memcpy(keys + got * length, btree::CurrentKey(t).data(), length);
    if (records != nullptr) records[got] = btree::CurrentRecord(t);
    if (++got == n) break;
    const Status stepped = forward ? btree::MoveToNext(t) : btree::MoveToPrevious(t);
    if (storage::UnlockedReadMissed(t.store)) return kReadAgain;
    if (stepped.failed()) return Land(ix, c, t, stepped);
    if (t.depth < 1) {
      // Past the end: the entry copied last is the index's last (first) one.
      const Status back = forward ? btree::MoveToLast(t) : btree::MoveToFirst(t);
      if (storage::UnlockedReadMissed(t.store)) return kReadAgain;
      if (back.failed()) return Land(ix, c, t, back);
      if (t.depth < 1) {
        c.lost = KARVO_OK;
        c.off = true;
        t.depth = 0;
        return KARVO_ERR_DAMAGED;
      }
      break;
    }
  }
  return Land(ix, c, t, Status::Yes());
}

// Every cursor on the index goes off it with its place unknown, for `why`;
// the parents known so far may no longer hold either.
void LoseCursors(KarvoIndex& ix, KarvoStatus why) {
  for (KarvoCursor* c : ix.cursors) {
    if (!c->off) c->lost = why;
    c->off = true;
  }
  std::unordered_map<int32_t, int32_t>().swap(ix.parents);
}

// Whether an entry added between the entries `tracking` names for it fell
// into the gap `before` stood in.
bool AddedIntoGap(const TrackedPlace& before, const btree::Tracking& tracking) {
  switch (before.side) {
    case PlaceSide::kOn: return false;
    case PlaceSide::kBefore: return before.ref == tracking.insertedBefore;
    case PlaceSide::kAfter: return before.ref == tracking.insertedAfter;
    case PlaceSide::kEmpty: return true;
  }
  return false;
}

// After a change that went through: the parents it linked, then each
// cursor's place as the change moved it. An entry added into a cursor's gap
// falls on the side of the cursor its key gives.
void KeepPlaces(KarvoIndex& ix, const btree::Tracking& tracking, const btree::Key* added) {
  storage::BlockStore& s = ix.state.tree.store;
  try {
    for (const auto& [child, parent] : tracking.links) ix.parents[child] = parent;
    for (const int32_t block : tracking.relinked) {
      storage::NodeView node;
      if (storage::LoadNode(s, block, node).failed() || storage::ChildAt(s, node, 0) == 0) continue;
      for (int j = 0; j <= storage::NodeCount(node); ++j)
        ix.parents[storage::ChildAt(s, node, j)] = block;
    }
  } catch (const std::bad_alloc&) {
    // Paths that cannot be found again end in a refusal, never a wrong entry.
    ix.parents.clear();
  }
  const EntryRef addedAt = tracking.places.back().ref;
  for (size_t i = 0; i < ix.cursors.size(); ++i) {
    KarvoCursor& c = *ix.cursors[i];
    // A cursor still to be found again goes by its key and record.
    if (c.off || c.refind) continue;
    if (added != nullptr && addedAt.block > 0 && AddedIntoGap(c.place, tracking)) {
      const bool ahead = storage::CompareKeys(added->View(), c.key.View()) >= 0;
      c.place = {ahead ? PlaceSide::kBefore : PlaceSide::kAfter, addedAt};
    } else {
      c.place = tracking.places[i];
    }
  }
}

// Runs `change` (one change through the handle, returning its KarvoStatus)
// with the places of the handle's cursors tracked; `added` is the key of an
// entry it adds.
template <typename Change>
KarvoStatus Tracked(KarvoIndex& ix, const btree::Key* added, Change change) {
  if (std::all_of(ix.cursors.begin(), ix.cursors.end(),
                  [](const KarvoCursor* c) { return c->off; })) {
    // No cursor on the index: no place to keep, and a cursor placed later
    // finds its path afresh; the parents would go stale, their memory goes
    // back.
    if (!ix.parents.empty()) std::unordered_map<int32_t, int32_t>().swap(ix.parents);
    return change();
  }
  const bool inTransaction = ix.state.transaction == IndexState::Transaction::kOpen;
  // Without the memory to keep the cursors' places the change is not made;
  // inside a transaction it fails as any change does, and takes the
  // transaction along.
  const auto noMemory = [&] {
    if (inTransaction) {
      FailTransaction(ix.state);
      LoseCursors(ix, KARVO_ERR_ROLLED_BACK);
    }
    return KARVO_ERR_NO_MEMORY;
  };
  btree::Tracking& tracking = ix.tracking;
  btree::ResetForNextChange(tracking);
  try {
    tracking.places.reserve(ix.cursors.size() + 1);
    for (const KarvoCursor* c : ix.cursors)
      tracking.places.push_back(c->off || c->refind ? TrackedPlace{} : c->place);
    tracking.places.push_back({PlaceSide::kOn, {btree::kPendingBlock, 0}});
    tracking.links.reserve(storage::kMaxDepth);
    tracking.relinked.reserve(2 * storage::kMaxDepth + 4);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  try {
    // The paths the cursors found since the last change: the change may
    // move their nodes, and their steps afterwards go through the parents.
    for (const KarvoCursor* c : ix.cursors) {
      if (c->off || c->changes != ix.state.changes) continue;
      btree::VisitPathLinks(c->path, c->depth, c->place.ref.block,
                            [&](int32_t child, int32_t parent) { ix.parents[child] = parent; });
    }
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  TreeState& t = ix.state.tree;
  t.tracking = &tracking;
  const KarvoStatus status = change();
  t.tracking = nullptr;
  if (tracking.kept) {
    KeepPlaces(ix, tracking, added);
  } else if (inTransaction && ix.state.transaction == IndexState::Transaction::kFailed) {
    // The change failed and took its transaction with it.
    LoseCursors(ix, KARVO_ERR_ROLLED_BACK);
  } else if (karvo::storage::JournalLeftLive(t.store)) {
    // A commit that failed and could not be undone: the file may hold the
    // change or not until the next open settles it.
    LoseCursors(ix, KARVO_ERR_IO);
  }
  return status;
}

// The frame of a call on a cursor: check it and its handle, hold the lock.
template <typename Body>
KarvoStatus OnCursor(KarvoCursor* c, Body body) {
  if (c == nullptr || c->magic.load(std::memory_order_acquire) != kLiveCursor)
    return KARVO_ERR_BAD_HANDLE;
  KarvoIndex* index = c->index;
  if (!Live(index)) return KARVO_ERR_BAD_HANDLE;
  ExportScope scope(index->state);
  if (c->magic.load(std::memory_order_acquire) != kLiveCursor || c->index != index ||
      !Live(index) || index->inherited ||
      index->generation.load(std::memory_order_acquire) != c->generation)
    return KARVO_ERR_BAD_HANDLE;
  index->detail[0] = '\0';
  return body(*index);
}

// Ends the handle's transaction with `end` (its commit or rollback, giving
// the KarvoStatus). Cursors keep their places when it commits; when its
// changes are gone they are lost, as their places were in them.
// A read transaction simply ends, its file let go of. A shared handle's
// commit that the readers kept out of the file for the whole wait leaves
// the transaction open, as nothing was written.
template <typename End>
KarvoStatus EndTransaction(KarvoIndex* index, End end) {
  return OnHandle(index, [&](IndexState& state) {
    if (index->reading) {
      index->reading = false;
      LetGoAfterCall(*index, storage::Hold::kRead);
      return KARVO_OK;
    }
    if (state.transaction == IndexState::Transaction::kNone) return KARVO_ERR_NO_TRANSACTION;
    const bool failed = state.transaction == IndexState::Transaction::kFailed;
    state.transaction = IndexState::Transaction::kNone;
    const Clock::time_point start = Clock::now();
    const KarvoStatus status = failed ? KARVO_ERR_ROLLED_BACK : end(state.tree.store);
    if (status == KARVO_ERR_LOCKED && storage::InTransaction(state.tree.store)) {
      state.transaction = IndexState::Transaction::kOpen;
      SayWaited(*index, start,
                "other handles' reads to end; nothing was written and the transaction is open");
      return status;
    }
    if (status != KARVO_OK) {
      state.tree.depth = 0;
      ++state.changes;
      LoseCursors(*index, KARVO_ERR_ROLLED_BACK);
    }
    LetGoAfterCall(*index, storage::Hold::kWrite);
    return status;
  });
}

// After another handle changed the index: nothing the handle knew of its
// nodes holds, and each cursor on the index finds its place again from its
// key and record at its next step.
void OthersChanged(KarvoIndex& ix) {
  for (KarvoCursor* c : ix.cursors)
    if (!c->off) c->refind = true;
  std::unordered_map<int32_t, int32_t>().swap(ix.parents);
  ix.state.tree.depth = 0;
  ++ix.state.changes;
}

}  // namespace

void LockHandlesForFork() {
  Pool<KarvoIndex>& pool = Handles();
  pool.lock.lock();
  for (const auto& index : pool.all) {
    index->heldForFork = Live(index.get());
    if (index->heldForFork) index->state.lock.lock();
  }
  // Taken alone by every other user, so last.
  Cursors().lock.lock();
}

void UnlockHandlesAfterFork(bool inChild) {
  Cursors().lock.unlock();
  Pool<KarvoIndex>& pool = Handles();
  for (const auto& index : pool.all) {
    if (inChild && index->opening) {
      // The open or create making it runs on in the parent only.
      AbandonInherited(index->state);
      Give(pool, index.get());
    }
    if (!index->heldForFork) continue;
    index->heldForFork = false;
    if (inChild) {
      AbandonInherited(index->state);
      index->inherited = true;
    }
    index->state.lock.unlock();
  }
  pool.lock.unlock();
}

void CloseHandlesAtUnload() {
  Pool<KarvoIndex>& pool = Handles();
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
  api::OpenDetail()[0] = '\0';
  KarvoIndex* scratch = api::Take();
  if (scratch == nullptr) return KARVO_ERR_NO_MEMORY;
  const karvo::storage::CreateOutcome outcome =
      karvo::storage::CreateIndex(scratch->state.tree.store, path, static_cast<int16_t>(keyLength),
                                  static_cast<int16_t>(uniqueKeys != 0), &api::IndexFiles());
  api::Pool<KarvoIndex>& pool = api::Handles();
  std::lock_guard<std::mutex> guard(pool.lock);
  api::Give(pool, scratch);
  return api::CreateStatus(outcome);
}

KARVO_API KarvoStatus KARVO_CALL karvo_open(const char* path, unsigned flags, int waitMs,
                                            KarvoIndex** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr || waitMs < 0 ||
      (flags & ~(KARVO_OPEN_READ_ONLY | KARVO_OPEN_DURABLE | KARVO_OPEN_SHARED)) != 0)
    return KARVO_ERR_BAD_ARGUMENT;
  api::OpenDetail()[0] = '\0';
  KarvoIndex* index = api::Take();
  if (index == nullptr) return KARVO_ERR_NO_MEMORY;
  karvo::storage::OpenOptions options;
  options.readOnly = (flags & KARVO_OPEN_READ_ONLY) != 0;
  options.waitMs = waitMs;
  options.durable = (flags & KARVO_OPEN_DURABLE) != 0;
  options.shared = (flags & KARVO_OPEN_SHARED) != 0;
  options.files = &api::IndexFiles();
  const auto start = api::Clock::now();
  const karvo::storage::OpenResult opened =
      karvo::btree::OpenIndex(index->state.tree.store, path, options);
  if (opened.outcome != karvo::storage::OpenOutcome::kOpened) {
    api::SayOpenFailed(opened, start, waitMs);
    api::Pool<KarvoIndex>& pool = api::Handles();
    std::lock_guard<std::mutex> guard(pool.lock);
    api::Give(pool, index);
    return api::OpenStatus(opened.outcome);
  }
  index->state.tree.depth = 0;
  index->state.unloaded = false;
  index->shared = options.shared;
  index->waitMs = waitMs;
  {
    // Made live under the pool's lock, which the fork handlers hold from
    // before the fork until after it: a handle is live in both processes or
    // in the parent only.
    api::Pool<KarvoIndex>& pool = api::Handles();
    std::lock_guard<std::mutex> guard(pool.lock);
    index->opening = false;
    index->magic.store(api::kLiveHandle, std::memory_order_release);
  }
  *out = index;
  return KARVO_OK;
}

KARVO_API KarvoStatus KARVO_CALL karvo_close(KarvoIndex* index) {
  if (!api::Live(index)) return KARVO_ERR_BAD_HANDLE;
  api::Pool<KarvoIndex>& pool = api::Handles();
  std::lock_guard<std::mutex> poolGuard(pool.lock);
  if (!api::Live(index)) return KARVO_ERR_BAD_HANDLE;
  KarvoStatus status = KARVO_OK;
  {
    api::ExportScope scope(index->state);
    // A transaction still open is rolled back by the close, and said so;
    // a forked child's copy of one is the parent's, which goes on.
    if (index->state.transaction != api::IndexState::Transaction::kNone && !index->inherited)
      status = KARVO_ERR_ROLLED_BACK;
    // A shared handle lets go of what a transaction of it held before the
    // close; a forked child's copy holds nothing of the parent's to let go.
    if (index->shared && !index->inherited && karvo::storage::IsOpen(index->state.tree.store)) {
      karvo::storage::RollBackTransaction(index->state.tree.store);
      index->state.transaction = api::IndexState::Transaction::kNone;
      index->reading = false;
      karvo::storage::LetGoOfFile(index->state.tree.store);
    }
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
  return api::WithKey(index, karvo::storage::Hold::kWrite, key, length,
                      [&](api::IndexState& state, const karvo::btree::Key& k) {
                        return api::Tracked(*index, &k,
                                            [&] { return api::Change(state, true, k, record); });
                      });
}

KARVO_API KarvoStatus KARVO_CALL karvo_delete(KarvoIndex* index, const void* key, size_t length,
                                              int32_t record) {
  return api::WithKey(index, karvo::storage::Hold::kWrite, key, length,
                      [&](api::IndexState& state, const karvo::btree::Key& k) {
                        return api::Tracked(*index, nullptr,
                                            [&] { return api::Change(state, false, k, record); });
                      });
}

KARVO_API KarvoStatus KARVO_CALL karvo_find(KarvoIndex* index, const void* key, size_t length,
                                            int32_t* record) {
  if (record == nullptr) return KARVO_ERR_BAD_ARGUMENT;
  *record = -1;
  return api::WithKey(index, karvo::storage::Hold::kRead, key, length,
                      [&](api::IndexState& state, const karvo::btree::Key& k) {
                        return api::Find(state, k, *record);
                      });
}

KARVO_API KarvoStatus KARVO_CALL karvo_info(KarvoIndex* index, int* keyLength, int* uniqueKeys,
                                            int64_t* entries) {
  return api::OnHandle(index, [&](api::IndexState& state) {
    return api::Held(*index, karvo::storage::Hold::kRead, [&] {
      const karvo::storage::BlockStore& s = state.tree.store;
      if (keyLength != nullptr) *keyLength = karvo::storage::GeometryOf(s).keyLength;
      if (uniqueKeys != nullptr) *uniqueKeys = karvo::storage::UniqueKeys(s) ? 1 : 0;
      if (entries != nullptr) *entries = karvo::storage::KeyCount(s);
      return KARVO_OK;
    });
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_open(KarvoIndex* index, KarvoCursor** out) {
  if (out == nullptr) return KARVO_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (!api::Live(index)) return KARVO_ERR_BAD_HANDLE;
  KarvoCursor* cursor = api::TakeCursor();
  if (cursor == nullptr) return KARVO_ERR_NO_MEMORY;
  const KarvoStatus status = api::OnHandle(index, [&](api::IndexState&) {
    try {
      index->cursors.push_back(cursor);
    } catch (const std::bad_alloc&) {
      return KARVO_ERR_NO_MEMORY;
    }
    cursor->index = index;
    cursor->generation = index->generation.load(std::memory_order_acquire);
    cursor->magic.store(api::kLiveCursor, std::memory_order_release);
    return KARVO_OK;
  });
  if (status != KARVO_OK) {
    api::GiveCursor(cursor);
    return status;
  }
  *out = cursor;
  return KARVO_OK;
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_close(KarvoCursor* cursor) {
  // A cursor's memory is never given back while the library is loaded: one
  // closed already reads as closed, and only the call that turns its mark
  // off returns it to the pool.
  if (cursor == nullptr || cursor->magic.load(std::memory_order_acquire) != api::kLiveCursor)
    return KARVO_ERR_BAD_HANDLE;
  KarvoIndex* index = cursor->index;
  uint32_t live = api::kLiveCursor;
  bool closed = false;
  if (api::Live(index)) {
    api::ExportScope scope(index->state);
    closed = cursor->magic.compare_exchange_strong(live, 0, std::memory_order_acq_rel);
    if (closed && api::Live(index) &&
        index->generation.load(std::memory_order_acquire) == cursor->generation)
      std::erase(index->cursors, cursor);
  } else {
    closed = cursor->magic.compare_exchange_strong(live, 0, std::memory_order_acq_rel);
  }
  if (!closed) return KARVO_ERR_BAD_HANDLE;
  api::GiveCursor(cursor);
  return KARVO_OK;
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_move(KarvoCursor* cursor, KarvoMove move,
                                                   const void* key, size_t length) {
  return api::OnCursor(cursor, [&](KarvoIndex& ix) {
    karvo::btree::Key seek;
    const bool seeks = move == KARVO_MOVE_SEEK_GE || move == KARVO_MOVE_SEEK_GT ||
                       move == KARVO_MOVE_SEEK_LE || move == KARVO_MOVE_SEEK_LT;
    if (seeks) {
      if (key == nullptr && length > 0) return KARVO_ERR_BAD_ARGUMENT;
      if (!api::KeyFromBytes(karvo::storage::GeometryOf(ix.state.tree.store), key, length, seek))
        return KARVO_ERR_KEY_TOO_LONG;
    }
    return api::Held(ix, karvo::storage::Hold::kRead,
                     [&] { return api::Move(ix, *cursor, move, seek); });
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_entry(KarvoCursor* cursor, void* key, size_t capacity,
                                                    int32_t* record) {
  return api::OnCursor(cursor, [&](KarvoIndex& ix) {
    if (cursor->off || cursor->place.side != karvo::btree::PlaceSide::kOn) return KARVO_NOT_FOUND;
    const auto length =
        static_cast<size_t>(karvo::storage::GeometryOf(ix.state.tree.store).keyLength);
    if (key != nullptr) {
      if (capacity < length) return KARVO_ERR_BAD_ARGUMENT;
      std::memcpy(key, cursor->key.bytes.data(), length);
    }
    if (record != nullptr) *record = cursor->record;
    return KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_read(KarvoCursor* cursor, KarvoMove move, void* keys,
                                                   int32_t* records, size_t n, size_t* got) {
  if (got == nullptr) return KARVO_ERR_BAD_ARGUMENT;
  *got = 0;
  return api::OnCursor(cursor, [&](KarvoIndex& ix) {
    const auto length =
        static_cast<size_t>(karvo::storage::GeometryOf(ix.state.tree.store).keyLength);
    if ((move != KARVO_MOVE_NEXT && move != KARVO_MOVE_PREVIOUS) || n == 0 ||
        (keys != nullptr && length > 0 && n > SIZE_MAX / length))
      return KARVO_ERR_BAD_ARGUMENT;
    return api::Held(ix, karvo::storage::Hold::kRead, [&] {
      return api::Read(ix, *cursor, move, static_cast<uint8_t*>(keys), records, n, *got);
    });
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_cursor_delete(KarvoCursor* cursor) {
  return api::OnCursor(cursor, [&](KarvoIndex& ix) {
    karvo::btree::TreeState& t = ix.state.tree;
    if (!karvo::storage::IsOpen(t.store)) return KARVO_ERR_BAD_HANDLE;
    if (const KarvoStatus refused = api::ChangeRefused(ix); refused != KARVO_OK) return refused;
    if (cursor->off || cursor->place.side != karvo::btree::PlaceSide::kOn) return KARVO_NOT_FOUND;
    return api::Held(ix, karvo::storage::Hold::kWrite, [&] {
      if (const KarvoStatus ready = api::PutBackFailedWrite(ix.state); ready != KARVO_OK)
        return ready;
      if (const KarvoStatus found = api::RefindToDelete(ix, *cursor); found != KARVO_OK)
        return found;
      if (const karvo::storage::Status placed = api::Restore(t, ix.state, ix, *cursor);
          placed.failed()) {
        t.depth = 0;
        return api::FaultStatus(placed);
      }
      return api::Tracked(ix, nullptr, [&] { return api::RemoveCurrent(ix.state); });
    });
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_begin(KarvoIndex* index) {
  return api::OnHandle(index, [&](api::IndexState& state) {
    if (state.transaction != api::IndexState::Transaction::kNone || index->reading)
      return KARVO_ERR_IN_TRANSACTION;
    // A shared handle holds the file as its writer until the end; a
    // read-only one, whose changes are all refused, only to read.
    const karvo::storage::Hold hold = karvo::storage::IsReadOnly(state.tree.store)
                                          ? karvo::storage::Hold::kRead
                                          : karvo::storage::Hold::kWrite;
    if (const KarvoStatus taken = api::TakeForCall(*index, hold); taken != KARVO_OK) return taken;
    // A write that failed before is put back first: a transaction needs a
    // file it may write.
    if (karvo::storage::BeginTransaction(state.tree.store).failed()) {
      api::LetGoAfterCall(*index, hold);
      return KARVO_ERR_IO;
    }
    state.transaction = api::IndexState::Transaction::kOpen;
    return KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_begin_read(KarvoIndex* index) {
  return api::OnHandle(index, [&](api::IndexState& state) {
    if (state.transaction != api::IndexState::Transaction::kNone || index->reading)
      return KARVO_ERR_IN_TRANSACTION;
    if (const KarvoStatus taken = api::TakeForCall(*index, karvo::storage::Hold::kRead);
        taken != KARVO_OK)
      return taken;
    index->reading = true;
    return KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_commit(KarvoIndex* index) {
  return api::EndTransaction(index, [](karvo::storage::BlockStore& s) {
    const karvo::storage::Status committed = karvo::storage::CommitTransaction(s);
    return committed.failed() ? api::FaultStatus(committed) : KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_rollback(KarvoIndex* index) {
  const KarvoStatus status = api::EndTransaction(index, [](karvo::storage::BlockStore& s) {
    karvo::storage::RollBackTransaction(s);
    return KARVO_ERR_ROLLED_BACK;
  });
  return status == KARVO_ERR_ROLLED_BACK ? KARVO_OK : status;
}

KARVO_API KarvoStatus KARVO_CALL karvo_set_transaction_budget(KarvoIndex* index, size_t bytes) {
  return api::OnHandle(index, [&](api::IndexState& state) {
    karvo::storage::SetTransactionBudget(state.tree.store, bytes);
    return KARVO_OK;
  });
}

KARVO_API KarvoStatus KARVO_CALL karvo_set_cache_budget(size_t bytes) {
  karvo::storage::SetNodeCacheBudget(bytes);
  return KARVO_OK;
}

KARVO_API const char* KARVO_CALL karvo_error_detail(const KarvoIndex* index) {
  if (index == nullptr) return api::OpenDetail().data();
  if (!api::Live(index)) return "";
  // The handle's words are copied under its lock into this thread's own
  // buffer, so that another thread's call on the handle cannot rewrite them
  // while the caller reads them.
  thread_local std::array<char, sizeof index->detail> copy{};
  {
    const std::lock_guard<std::mutex> guard(const_cast<KarvoIndex*>(index)->state.lock);
    copy = index->detail;
  }
  copy.back() = '\0';
  return copy.data();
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
    case KARVO_ERR_CANNOT_OPEN:
      // Said from the last open or create on this thread, which is the one a
      // host asks about.
      return api::CannotOpenForFiles()
                 ? "the file cannot be opened or created: too many open files"
                 : "the file cannot be opened or created (no permission, not a file, or its "
                   "directory does not exist)";
    case KARVO_ERR_NO_MEMORY: return "out of memory";
    case KARVO_ERR_BAD_HANDLE: return "not an open handle (null, closed, or inherited by fork)";
    case KARVO_ERR_NO_INDEX_OPEN: return "no index is open";
    case KARVO_ERR_FULL: return "the index is full";
    case KARVO_ERR_IN_TRANSACTION: return "a transaction is open on the handle already";
    case KARVO_ERR_NO_TRANSACTION: return "no transaction is open on the handle";
    case KARVO_ERR_ROLLED_BACK:
      return "the transaction was rolled back: none of its changes reached the index";
    case KARVO_ERR_READ_TRANSACTION: return "a read transaction is open on the handle: no change";
    case KARVO_ERR_JOURNAL:
      return "a file at the index's journal name cannot be read, checked or trusted; it is left "
             "as it is and the index is not used";
  }
  return "unknown status";
}

}  // extern "C"
