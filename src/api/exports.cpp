// The thirteen exports. Each takes the lock, checks its arguments, runs one
// operation of the engine or the lifecycle and maps the outcome to its
// result, and to this thread's last error; nothing here throws. Also the
// operations the handle interface shares, and the library frame's load, fork
// and unload hooks, which own the state.
#include <atomic>
#include <cstring>
#include <new>

#include "api/handles.h"
#include "api/index_state.h"
#include "api/library_frame.h"
#include "api/no_destructor.h"
#include "api/operations.h"
#include "btree/open.h"
#include "karvo.h"
#include "platform/process.h"
#include "storage/lifecycle.h"

namespace karvo::api {
namespace {

using btree::Key;
using btree::TreeState;
using storage::Status;

// Set while this thread runs a call. A signal handler that ends or forks the
// process in the middle of a call runs on the thread that holds the lock: the
// hooks must not wait for it.
// Both are reached at a fixed offset from the thread pointer, without the
// call a shared library otherwise makes per access: a few bytes of the
// static TLS room the system keeps for libraries loaded later.
#if defined(__ELF__)
#define KARVO_THREAD_LOCAL [[gnu::tls_model("initial-exec")]] thread_local
#else
#define KARVO_THREAD_LOCAL thread_local
#endif
KARVO_THREAD_LOCAL bool insideExport = false;

// Why the last of the thirteen exports on this thread gave its result.
KARVO_THREAD_LOCAL KarvoStatus lastError = KARVO_OK;

// Whether the last open or create on this thread that gave
// KARVO_ERR_CANNOT_OPEN gave it because no descriptor was left, so that the
// status's words say so.
KARVO_THREAD_LOCAL bool cannotOpenForFiles = false;

// Set by the fork handler that took the locks, for the handlers after the fork.
bool heldForFork = false;

bool IndexOpen() { return storage::IsOpen(State().tree.store); }

Key KeyFromText(const char* text) {
  return btree::FitKey(storage::GeometryOf(State().tree.store), text);
}

// The result of a status export: TRUE for KARVO_OK, FALSE for anything
// else, with the reason kept for karvo_last_error.
int32_t Reported(KarvoStatus status) {
  lastError = status;
  return status == KARVO_OK ? storage::kTrue : storage::kFalse;
}

// The frame of the six positioning exports: the move, then the guarded copy
// of the landed entry's key, or of one zero byte, into keyBuffer.
template <typename Move>
int32_t Position(char* keyBuffer, Move move) {
  TreeState& t = State().tree;
  int32_t result = -1;
  const uint8_t* output = reinterpret_cast<const uint8_t*>("");
  size_t outputLength = 1;
  lastError = KARVO_ERR_NO_INDEX_OPEN;
  if (IndexOpen()) {
    lastError = PutBackFailedWrite(State());
    if (lastError != KARVO_OK) {
      // Nothing is read from a file that its last change's failure left
      // half-written.
    } else if (const Status moved = move(t); moved.failed()) {
      t.depth = 0;
      lastError = FaultStatus(moved);
    } else if (t.depth < 1) {
      lastError = KARVO_NOT_FOUND;
    } else {
      output = btree::CurrentKey(t).data();
      outputLength = static_cast<size_t>(storage::GeometryOf(t.store).keyLength);
      result = btree::CurrentRecord(t);
      lastError = KARVO_OK;
    }
  }
  if (keyBuffer == nullptr) {
    result = -1;  // the guarded copy failed
    lastError = KARVO_ERR_BAD_ARGUMENT;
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
    lastError = KARVO_ERR_BAD_ARGUMENT;
    return -1;
  }
  return Position(keyBuffer, [&](TreeState& t) { return move(t, KeyFromText(keyText)); });
}

// Records the nodes the position rests on, for a reopen to compare. False
// when a node cannot be read or the memory cannot be had: no bookmark then.
bool TakeBookmark(TreeState& t, Bookmark& b) {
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
  b.blocks.push_back(t.current.block);
  for (const int32_t n : b.blocks) {
    storage::NodeView node;
    if (storage::LoadNode(t.store, n, node).failed()) return false;
    b.images.push_back(*node.bytes);
  }
  return true;
}

// True when the file just reopened reads back exactly as it was left at the
// bookmark: same header, same length, the same bytes in every node of the
// position, the current node last.
bool BookmarkHolds(TreeState& t, const Bookmark& b) {
  storage::BlockStore& s = t.store;
  if (!b.taken || storage::HeaderImage(s) != b.header || storage::FileLengthOf(s) != b.fileLength)
    return false;
  // A node that no longer reads is no fault of this open: it only ends the
  // position.
  for (size_t i = 0; i < b.blocks.size(); ++i) {
    storage::NodeView node;
    if (storage::LoadNode(s, b.blocks[i], node).failed() || *node.bytes != b.images[i])
      return false;
  }
  return storage::LoadNode(s, b.blocks.back(), t.current).ran();
}

// Closes the open index, if any; a position in it is kept as a bookmark.
void CloseKeepingPosition(IndexState& state) {
  TreeState& t = state.tree;
  if (!IndexOpen()) return;
  Bookmark& b = state.bookmark;
  b.taken = t.depth >= 1 && !storage::HasFailedWrite(t.store) && TakeBookmark(t, b);
  const bool closed = storage::CloseIndex(t.store);
  b.taken = b.taken && closed;
  b.header = storage::HeaderImage(t.store);
  b.fileLength = storage::FileLengthOf(t.store);
}

void BeforeFork() {
  // Forked from inside a call (by a signal handler): a lock is this
  // thread's already.
  if (insideExport) return;
  State().lock.lock();
  LockHandlesForFork();
  // Last: an open in another thread may be inside the file table, holding no
  // lock of the handles.
  platform::HoldFilesForFork();
  heldForFork = true;
}

void AfterForkInParent() {
  if (!heldForFork) return;
  heldForFork = false;
  platform::LetGoOfFilesAfterFork(false);
  UnlockHandlesAfterFork(false);
  State().lock.unlock();
}

// The child holds a copy of the parent's open index: the same file, its lock
// and a picture of it that goes stale with the parent's next change. It lets
// go of all of it without writing, so that every export gives its no-index
// result until the child opens or creates an index of its own, and the
// child's exit writes nothing into the parent's file.
void AfterForkInChild() {
  IndexState& state = State();
  AbandonInherited(state);
  if (!heldForFork) return;
  heldForFork = false;
  platform::LetGoOfFilesAfterFork(true);
  UnlockHandlesAfterFork(true);
  state.lock.unlock();
}

}  // namespace

ExportScope::ExportScope(IndexState& state) : guard_(state.lock) { insideExport = true; }
ExportScope::~ExportScope() { insideExport = false; }

bool InsideCall() { return insideExport; }

bool CannotOpenForFiles() { return cannotOpenForFiles; }

KarvoStatus FaultStatus(const Status& failed) {
  switch (failed.fault) {
    case storage::Fault::kDamaged: return KARVO_ERR_DAMAGED;
    case storage::Fault::kFull: return KARVO_ERR_FULL;
    case storage::Fault::kBusy: return KARVO_ERR_LOCKED;
    case storage::Fault::kNeedsWriter: return KARVO_ERR_NEEDS_WRITER;
    case storage::Fault::kNone:
    case storage::Fault::kIoFailed:
    // (A read without locks that met a block its store does not hold runs
    // again with the file taken; its status is never given.)
    case storage::Fault::kNotHeld: break;
  }
  return KARVO_ERR_IO;
}

KarvoStatus OpenStatus(storage::OpenOutcome outcome) {
  using storage::OpenOutcome;
  cannotOpenForFiles = outcome == OpenOutcome::kTooManyFiles;
  switch (outcome) {
    case OpenOutcome::kOpened: return KARVO_OK;
    case OpenOutcome::kNotFound: return KARVO_ERR_NO_SUCH_FILE;
    case OpenOutcome::kLocked: return KARVO_ERR_LOCKED;
    case OpenOutcome::kCannotOpen:
    case OpenOutcome::kTooManyFiles: return KARVO_ERR_CANNOT_OPEN;
    case OpenOutcome::kTooShort:
    case OpenOutcome::kNotAnIndex:
    case OpenOutcome::kUnusableHeader: return KARVO_ERR_NOT_AN_INDEX;
    case OpenOutcome::kReadFailed:
    case OpenOutcome::kRollbackFailed: return KARVO_ERR_IO;
    case OpenOutcome::kNeedsWriter: return KARVO_ERR_NEEDS_WRITER;
    case OpenOutcome::kJournalUntrusted: return KARVO_ERR_JOURNAL;
  }
  return KARVO_ERR_IO;
}

KarvoStatus CreateStatus(storage::CreateOutcome outcome) {
  using storage::CreateOutcome;
  cannotOpenForFiles = outcome == CreateOutcome::kTooManyFiles;
  switch (outcome) {
    case CreateOutcome::kCreated: return KARVO_OK;
    case CreateOutcome::kBadKeyLength: return KARVO_ERR_BAD_ARGUMENT;
    case CreateOutcome::kLocked: return KARVO_ERR_LOCKED;
    case CreateOutcome::kCannotCreate:
    case CreateOutcome::kTooManyFiles: return KARVO_ERR_CANNOT_OPEN;
    case CreateOutcome::kWriteFailed: return KARVO_ERR_IO;
  }
  return KARVO_ERR_IO;
}

namespace {

// One change by `engine`, which returns the engine's Status; `refused` is
// what its No comes to.
template <typename Engine>
KarvoStatus RunChange(IndexState& state, KarvoStatus refused, Engine engine) {
  TreeState& t = state.tree;
  if (!storage::IsOpen(t.store)) return KARVO_ERR_NO_INDEX_OPEN;
  if (storage::IsReadOnly(t.store)) return KARVO_ERR_READ_ONLY;
  const bool inTransaction = state.transaction == IndexState::Transaction::kOpen;
  if (state.transaction == IndexState::Transaction::kFailed) return KARVO_ERR_ROLLED_BACK;
  // A write that failed earlier is undone first; the cause may be gone.
  if (storage::RecoverFailedWrite(t.store).failed()) {
    if (inTransaction) FailTransaction(state);
    return KARVO_ERR_IO;
  }
  const Status changed = engine(t);
  if (t.tracking != nullptr) t.tracking->kept = changed.yes();
  if (changed.failed()) {
    // A failure in the engine clears the position it left half-way, and
    // ends the transaction it ran in, whole.
    t.depth = 0;
    ++state.changes;
    if (inTransaction) FailTransaction(state);
  }
  // Whatever the operation changed in the header reaches the file before the
  // call returns.
  if (storage::SyncHeader(t.store).failed()) return KARVO_ERR_IO;
  if (changed.failed()) return FaultStatus(changed);
  if (changed.yes()) {
    ++state.changes;
    return KARVO_OK;
  }
  return refused;
}

}  // namespace

void FailTransaction(IndexState& state) {
  storage::RollBackTransaction(state.tree.store);
  state.transaction = IndexState::Transaction::kFailed;
  state.tree.depth = 0;
  ++state.changes;
}

KarvoStatus Change(IndexState& state, bool add, const Key& key, int32_t record) {
  return RunChange(state, add ? KARVO_KEY_PRESENT : KARVO_NOT_FOUND, [&](TreeState& t) {
    return add ? btree::AddEntry(t, key, record) : btree::DeleteEntry(t, key, record);
  });
}

KarvoStatus RemoveCurrent(IndexState& state) {
  return RunChange(state, KARVO_NOT_FOUND, [](TreeState& t) { return btree::DeleteCurrent(t); });
}

KarvoStatus PutBackFailedWrite(IndexState& state) {
  storage::BlockStore& s = state.tree.store;
  // Inside a transaction nothing has been written since its begin put the
  // file back.
  if (!storage::HasFailedWrite(s) || storage::InTransaction(s)) return KARVO_OK;
  if (storage::RecoverFailedWrite(s).ran()) return KARVO_OK;
  // A failure that wrote none of the change's blocks (its journal, or the
  // header, failed first) leaves the file as the reads expect it.
  if (!storage::JournalLeftLive(s)) return KARVO_OK;
  state.tree.depth = 0;
  return KARVO_ERR_IO;
}

KarvoStatus Find(IndexState& state, const Key& key, int32_t& record) {
  TreeState& t = state.tree;
  record = -1;
  if (!storage::IsOpen(t.store)) return KARVO_ERR_NO_INDEX_OPEN;
  if (const KarvoStatus ready = PutBackFailedWrite(state); ready != KARVO_OK) return ready;
  const Status found = btree::FindEntry(t, key, record);
  if (found.failed()) {
    t.depth = 0;
    record = -1;
    return FaultStatus(found);
  }
  return found.yes() ? KARVO_OK : KARVO_NOT_FOUND;
}

void AbandonInherited(IndexState& state) {
  TreeState& t = state.tree;
  storage::AbandonIndex(t.store);
  t.depth = 0;
  state.bookmark.taken = false;
}

namespace {

// The fork handlers come with the state, so that a program linked to the
// library's objects (whose load hook may not be linked in) has them too.
IndexState* BuildState() {
  static NoDestructor<IndexState> state;
  platform::RunAroundFork(BeforeFork, AfterForkInParent, AfterForkInChild);
  return &*state;
}

}  // namespace

IndexState& State() {
  // One test of one guard per call, on every export's path.
  static IndexState* const state = BuildState();
  return *state;
}

int OpenIndexDescriptor() {
  return platform::DescriptorOf(storage::IndexFileOf(State().tree.store));
}

namespace {
std::atomic<platform::FileSystem*> chosenFiles{nullptr};
}  // namespace

platform::FileSystem& IndexFiles() {
  return platform::FilesOrReal(chosenFiles.load(std::memory_order_acquire));
}

void UseFiles(platform::FileSystem* files) { chosenFiles.store(files, std::memory_order_release); }

void LibraryLoad() { State(); }

void LibraryUnload() {
  if (insideExport) return;
  CloseHandlesAtUnload();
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
  ExportScope scope(State());
  CloseKeepingPosition(State());
  lastError = KARVO_OK;
  return static_cast<int16_t>(State().lastResult);
}

int32_t AddKey(const char* key, int32_t recordNumber) {
  ExportScope scope(State());
  if (key == nullptr)
    return Reported(IndexOpen() ? KARVO_ERR_BAD_ARGUMENT : KARVO_ERR_NO_INDEX_OPEN);
  if (!IndexOpen()) return Reported(KARVO_ERR_NO_INDEX_OPEN);
  return Reported(Change(State(), true, KeyFromText(key), recordNumber));
}

int32_t DeleteKey(const char* key, int32_t recordNumber) {
  ExportScope scope(State());
  if (key == nullptr)
    return Reported(IndexOpen() ? KARVO_ERR_BAD_ARGUMENT : KARVO_ERR_NO_INDEX_OPEN);
  if (!IndexOpen()) return Reported(KARVO_ERR_NO_INDEX_OPEN);
  return Reported(Change(State(), false, KeyFromText(key), recordNumber));
}

int32_t FindKey(const char* key) {
  ExportScope scope(State());
  if (!IndexOpen()) {
    lastError = KARVO_ERR_NO_INDEX_OPEN;
    return -1;
  }
  if (key == nullptr) {
    lastError = KARVO_ERR_BAD_ARGUMENT;
    return -1;
  }
  int32_t record = -1;
  lastError = Find(State(), KeyFromText(key), record);
  return record;
}

int32_t CloseIndex() {
  ExportScope scope(State());
  CloseKeepingPosition(State());
  lastError = KARVO_OK;
  return State().lastResult;
}

int32_t Create(const char* fileName, int16_t keyLength, int16_t uniqueKeys) {
  ExportScope scope(State());
  IndexState& state = State();
  TreeState& t = state.tree;
  if (fileName == nullptr) return Reported(KARVO_ERR_BAD_ARGUMENT);
  if (state.unloaded) return Reported(KARVO_ERR_CANNOT_OPEN);
  state.bookmark.taken = false;
  const storage::CreateOutcome outcome =
      storage::CreateIndex(t.store, fileName, keyLength, uniqueKeys, &IndexFiles());
  return Reported(CreateStatus(outcome));
}

int32_t Open(const char* fileName) {
  ExportScope scope(State());
  IndexState& state = State();
  TreeState& t = state.tree;
  if (fileName == nullptr) return Reported(KARVO_ERR_BAD_ARGUMENT);
  if (state.unloaded) return Reported(KARVO_ERR_CANNOT_OPEN);
  CloseKeepingPosition(state);
  storage::OpenOptions options;
  options.files = &IndexFiles();
  const storage::OpenResult opened = btree::OpenIndex(t.store, fileName, options);
  if (opened.outcome != storage::OpenOutcome::kOpened) return Reported(OpenStatus(opened.outcome));
  // A position left in another file names nothing in this one. Reopening the
  // same file keeps it, so a host can go on stepping where it stopped, but
  // only while the file is exactly as it was left: another process may have
  // changed it in between.
  if (!opened.sameFile || !BookmarkHolds(t, state.bookmark)) t.depth = 0;
  state.bookmark.taken = false;
  return Reported(KARVO_OK);
}

int32_t GetFirst(char* keyBuffer) {
  ExportScope scope(State());
  return Position(keyBuffer, btree::MoveToFirst);
}
int32_t GetLast(char* keyBuffer) {
  ExportScope scope(State());
  return Position(keyBuffer, btree::MoveToLast);
}
int32_t GetNext(char* keyBuffer) {
  ExportScope scope(State());
  return Position(keyBuffer, btree::MoveToNext);
}
int32_t GetPrevious(char* keyBuffer) {
  ExportScope scope(State());
  return Position(keyBuffer, btree::MoveToPrevious);
}
int32_t GetNextKey(const char* key, char* keyBuffer) {
  ExportScope scope(State());
  return PositionFromKey(key, keyBuffer, btree::MoveAfterKey);
}
int32_t GetPreviousKey(const char* key, char* keyBuffer) {
  ExportScope scope(State());
  return PositionFromKey(key, keyBuffer, btree::MoveBeforeKey);
}

}  // namespace karvo::api

namespace api = karvo::api;

extern "C" {

KARVO_API int16_t KARVO_CALL WEP(int16_t /*exitType*/) { return api::ExitProcedure(); }
KARVO_API int32_t KARVO_CALL BTADDKEY(const char* key, int32_t recordNumber) {
  return api::AddKey(key, recordNumber);
}
KARVO_API int32_t KARVO_CALL BTCLOSEINDEX(void) { return api::CloseIndex(); }
KARVO_API int32_t KARVO_CALL BTCREATE(const char* fileName, int16_t keyLength, int16_t uniqueKeys) {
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

KARVO_API KarvoStatus KARVO_CALL karvo_last_error(void) { return api::lastError; }

}  // extern "C"
