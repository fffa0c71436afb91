// The thirteen exports. Each takes the lock, checks its arguments, runs one
// operation of the engine or the lifecycle and maps the outcome to its
// result; nothing here throws. Also the library frame's load, fork and unload
// hooks, which own the same state.
#include <cstring>
#include <new>

#include "api/index_state.h"
#include "api/library_frame.h"
#include "api/no_destructor.h"
#include "karvo.h"
#include "platform/process.h"
#include "storage/lifecycle.h"

namespace karvo::api {
namespace {

using btree::Key;
using btree::TreeState;
using storage::kFalse;
using storage::kTrue;

// Set while this thread runs an export. A signal handler that ends or forks
// the process in the middle of a call runs on the thread that holds the lock:
// the hooks must not wait for it.
thread_local bool insideExport = false;

// Set by the fork handler that took the lock, for the handlers after the fork.
bool heldForFork = false;

// The lock of one export, and the mark that this thread is inside one.
class ExportScope {
 public:
  ExportScope() : guard_(State().lock) { insideExport = true; }
  ~ExportScope() { insideExport = false; }
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

bool IndexOpen() { return storage::IsOpen(State().tree.store); }

Key KeyFromText(const char* text) { return btree::FitKey(State().tree.store.geometry, text); }

// Ends an export that changes the index: a failure in the engine is FALSE
// and clears the position it left half-way; whatever the operation changed
// in the header reaches the file before the call returns.
int32_t FinishChange(bool ran) {
  TreeState& t = State().tree;
  if (!ran) {
    t.lastStatus = kFalse;
    t.depth = 0;
  }
  if (!storage::SyncHeader(t.store)) t.lastStatus = kFalse;
  return t.lastStatus;
}

// The frame of the six positioning exports: the move, then the guarded copy
// of the landed entry's key, or of one zero byte, into keyBuffer.
template <typename Move>
int32_t Position(char* keyBuffer, Move move) {
  TreeState& t = State().tree;
  int32_t result = -1;
  const uint8_t* output = reinterpret_cast<const uint8_t*>("");
  size_t outputLength = 1;
  if (IndexOpen()) {
    if (!move(t)) {
      t.depth = 0;
    } else if (t.depth >= 1) {
      output = storage::KeyAt(t.store, t.currentEntry).data();
      outputLength = static_cast<size_t>(t.store.geometry.keyLength);
      result = storage::RecordAt(t.store, t.currentEntry);
    }
  }
  if (keyBuffer == nullptr) {
    result = -1;  // the guarded copy failed
  } else if (outputLength > 0) {
    std::memcpy(keyBuffer, output, outputLength);
  }
  State().lastResult = result;
  return result;
}

// The positioning exports that take a key. A null key is a failed call
// that changes nothing: the position stays, keyBuffer gets the one zero byte.
template <typename Move>
int32_t PositionFromKey(const char* keyText, char* keyBuffer, Move move) {
  if (keyText == nullptr) {
    if (keyBuffer != nullptr) keyBuffer[0] = 0;
    State().lastResult = -1;
    return -1;
  }
  return Position(keyBuffer, [&](TreeState& t) { return move(t, KeyFromText(keyText)); });
}

// Records the nodes the position rests on, for a reopen to compare. False
// when a node cannot be read or the memory cannot be had: no bookmark then.
bool TakeBookmark(TreeState& t, Bookmark& b) {
  storage::BlockStore& s = t.store;
  const int32_t current = storage::HeldBlock(s);
  b.blocks.clear();
  b.images.clear();
  try {
    b.blocks.reserve(static_cast<size_t>(t.depth));
    b.images.reserve(static_cast<size_t>(t.depth));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int level = 1; level < t.depth; ++level)
    b.blocks.push_back(t.pathStack[static_cast<size_t>(level)].node);
  b.blocks.push_back(current);
  bool read = true;
  for (const int32_t n : b.blocks) {
    read = storage::LoadNode(s, n);
    if (!read) break;
    b.images.push_back(storage::HeldNode(s));
  }
  // The current node is held again, as the position has it.
  return storage::LoadNode(s, current) && read;
}

// True when the file just reopened reads back exactly as it was left at the
// bookmark: same header, same length, the same bytes in every node of the
// position. Leaves the current node as the one to load next.
bool BookmarkHolds(TreeState& t, const Bookmark& b) {
  storage::BlockStore& s = t.store;
  if (!b.taken || s.headerBuffer != b.header || s.fileLength != b.fileLength) return false;
  bool same = true;
  for (size_t i = 0; same && i < b.blocks.size(); ++i)
    same = storage::LoadNode(s, b.blocks[i]) && storage::HeldNode(s) == b.images[i];
  // The current node is held again, as the position has it.
  same = same && storage::LoadNode(s, b.blocks.back());
  // A node that no longer reads is no fault of this open: it only ends the
  // position.
  storage::ClearFault(s);
  return same;
}

// Closes the open index, if any; a position in it is kept as a bookmark.
void CloseKeepingPosition(IndexState& state) {
  TreeState& t = state.tree;
  if (!IndexOpen()) return;
  Bookmark& b = state.bookmark;
  b.taken = t.depth >= 1 && !t.store.writeFailed && TakeBookmark(t, b);
  const bool closed = storage::CloseIndex(t.store);
  b.taken = b.taken && closed;
  b.header = t.store.headerBuffer;
  b.fileLength = t.store.fileLength;
}

void BeforeFork() {
  // Forked from inside an export (by a signal handler): the lock is this
  // thread's already.
  if (insideExport) return;
  State().lock.lock();
  heldForFork = true;
}

void AfterForkInParent() {
  if (!heldForFork) return;
  heldForFork = false;
  State().lock.unlock();
}

// The child holds a copy of the parent's open index: the same file, its lock
// and a picture of it that goes stale with the parent's next change. It lets
// go of all of it without writing, so that every export gives its no-index
// result until the child opens or creates an index of its own, and the
// child's exit writes nothing into the parent's file.
void AfterForkInChild() {
  IndexState& state = State();
  TreeState& t = state.tree;
  platform::FileAbandon(t.store.fileHandle);
  t.store.writeFailed = false;
  t.store.hasFileId = false;
  storage::ForgetNodes(t.store);
  t.depth = 0;
  state.bookmark.taken = false;
  if (!heldForFork) return;
  heldForFork = false;
  state.lock.unlock();
}

}  // namespace

IndexState& State() {
  static NoDestructor<IndexState> state;
  return *state;
}

void LibraryLoad() {
  State();
  platform::RunAroundFork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

void LibraryUnload() {
  if (insideExport) return;
  IndexState& state = State();
  if (!state.lock.try_lock()) return;
  std::lock_guard<std::mutex> guard(state.lock, std::adopt_lock);
  storage::CloseIndex(state.tree.store);
  storage::ReleaseMemory(state.tree.store);
  state.tree.depth = 0;
  state.bookmark = Bookmark{};
  state.unloaded = true;
}

int16_t ExitProcedure() {
  ExportScope scope;
  CloseKeepingPosition(State());
  return static_cast<int16_t>(State().lastResult);
}

int32_t AddKey(const char* key, int32_t recordNumber) {
  ExportScope scope;
  TreeState& t = State().tree;
  t.lastStatus = kFalse;
  if (!IndexOpen() || key == nullptr) return kFalse;
  if (t.store.writeFailed) return kFalse;
  return FinishChange(btree::AddKey(t, KeyFromText(key), recordNumber));
}

int32_t DeleteKey(const char* key, int32_t recordNumber) {
  ExportScope scope;
  TreeState& t = State().tree;
  t.lastStatus = kFalse;
  if (!IndexOpen() || key == nullptr) return kFalse;
  if (t.store.writeFailed) return kFalse;
  return FinishChange(btree::DeleteKey(t, KeyFromText(key), recordNumber));
}

int32_t FindKey(const char* key) {
  ExportScope scope;
  TreeState& t = State().tree;
  if (!IndexOpen() || key == nullptr) return -1;
  int32_t record = -1;
  if (!btree::FindKey(t, KeyFromText(key), record)) {
    t.lastStatus = kFalse;
    t.depth = 0;
    return -1;
  }
  return record;
}

int32_t CloseIndex() {
  ExportScope scope;
  CloseKeepingPosition(State());
  return State().lastResult;
}

int32_t Create(const char* fileName, int16_t keyLength, int16_t uniqueKeys) {
  ExportScope scope;
  IndexState& state = State();
  TreeState& t = state.tree;
  if (fileName == nullptr || state.unloaded) {
    t.lastStatus = kFalse;
    return kFalse;
  }
  state.bookmark.taken = false;
  const storage::CreateOutcome outcome =
      storage::CreateIndex(t.store, fileName, keyLength, uniqueKeys);
  t.lastStatus = outcome == storage::CreateOutcome::kCreated ? kTrue : kFalse;
  return t.lastStatus;
}

int32_t Open(const char* fileName) {
  ExportScope scope;
  IndexState& state = State();
  TreeState& t = state.tree;
  if (fileName == nullptr || state.unloaded) {
    t.lastStatus = kFalse;
    return kFalse;
  }
  CloseKeepingPosition(state);
  const storage::OpenResult opened = storage::OpenIndex(t.store, fileName);
  if (opened.outcome != storage::OpenOutcome::kOpened) {
    t.lastStatus = kFalse;
    return kFalse;
  }
  // A position left in another file names nothing in this one. Reopening the
  // same file keeps it, so a host can go on stepping where it stopped, but
  // only while the file is exactly as it was left: another process may have
  // changed it in between.
  if (!opened.sameFile || !BookmarkHolds(t, state.bookmark)) t.depth = 0;
  state.bookmark.taken = false;
  t.lastStatus = kTrue;
  return kTrue;
}

int32_t GetFirst(char* keyBuffer) {
  ExportScope scope;
  return Position(keyBuffer, btree::MoveFirst);
}
int32_t GetLast(char* keyBuffer) {
  ExportScope scope;
  return Position(keyBuffer, btree::MoveLast);
}
int32_t GetNext(char* keyBuffer) {
  ExportScope scope;
  return Position(keyBuffer, btree::MoveNext);
}
int32_t GetPrevious(char* keyBuffer) {
  ExportScope scope;
  return Position(keyBuffer, btree::MovePrevious);
}
int32_t GetNextKey(const char* key, char* keyBuffer) {
  ExportScope scope;
  return PositionFromKey(key, keyBuffer, btree::MoveNextKey);
}
int32_t GetPreviousKey(const char* key, char* keyBuffer) {
  ExportScope scope;
  return PositionFromKey(key, keyBuffer, btree::MovePreviousKey);
}

}  // namespace karvo::api

namespace api = karvo::api;

extern "C" {

KARVO_API int16_t KARVO_CALL WEP(int16_t /*exitType*/) { return api::ExitProcedure(); }
KARVO_API int32_t KARVO_CALL BTADDKEY(const char* key, int32_t recordNumber) {
  return api::AddKey(key, recordNumber);
}
KARVO_API int32_t KARVO_CALL BTCLOSEINDEX(void) { return api::CloseIndex(); }
KARVO_API int32_t KARVO_CALL BTCREATE(const char* fileName, int16_t keyLength,
                                      int16_t uniqueKeys) {
  return api::Create(fileName, keyLength, uniqueKeys);
}
KARVO_API int32_t KARVO_CALL BTDELETEKEY(const char* key, int32_t recordNumber) {
  return api::DeleteKey(key, recordNumber);
}
KARVO_API int32_t KARVO_CALL BTFINDKEY(const char* key) { return api::FindKey(key); }
KARVO_API int32_t KARVO_CALL BTGETFIRSTKEY(char* keyBuffer) { return api::GetFirst(keyBuffer); }
KARVO_API int32_t KARVO_CALL BTGETLASTKEY(char* keyBuffer) { return api::GetLast(keyBuffer); }
KARVO_API int32_t KARVO_CALL BTGETNEXTINDEX(char* keyBuffer) { return api::GetNext(keyBuffer); }
KARVO_API int32_t KARVO_CALL BTGETNEXTKEY(const char* key, char* keyBuffer) {
  return api::GetNextKey(key, keyBuffer);
}
KARVO_API int32_t KARVO_CALL BTGETPREVIOUSINDEX(char* keyBuffer) {
  return api::GetPrevious(keyBuffer);
}
KARVO_API int32_t KARVO_CALL BTGETPREVIOUSKEY(const char* key, char* keyBuffer) {
  return api::GetPreviousKey(key, keyBuffer);
}
KARVO_API int32_t KARVO_CALL BTOPENINDEX(const char* fileName) { return api::Open(fileName); }

}  // extern "C"
