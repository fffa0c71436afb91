// The thirteen exports. Each takes the lock, checks its arguments, runs one
// operation of the engine or the lifecycle and maps the outcome to its
// result; nothing here throws.
#include <cstring>

#include "api/index_state.h"
#include "karvo.h"
#include "platform/library_frame.h"
#include "storage/lifecycle.h"

namespace karvo::api {
namespace {

using btree::Key;
using btree::TreeState;
using storage::kFalse;
using storage::kTrue;

// Constant-initialised, so that it is ready before any load hook runs. Only
// MinGW-w64's std::mutex has no constant initialiser; there the C runtime
// runs the DLL's initialisers before DllMain, which is as early as needed.
#if defined(__MINGW32__)
IndexState state;
#else
constinit IndexState state;
#endif

using Guard = std::lock_guard<std::mutex>;

bool IndexOpen() { return storage::IsOpen(state.tree.store); }

Key KeyFromText(const char* text) { return btree::FitKey(state.tree.store.geometry, text); }

// Ends an export that changes the index: a failure in the engine is FALSE
// and clears the position it left half-way; whatever the operation changed
// in the header reaches the file before the call returns.
int32_t FinishChange(bool ran) {
  TreeState& t = state.tree;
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
  TreeState& t = state.tree;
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
  state.lastResult = result;
  return result;
}

// The positioning exports that take a key. A null key is a failed call
// that changes nothing: the position stays, keyBuffer gets the one zero byte.
template <typename Move>
int32_t PositionFromKey(const char* keyText, char* keyBuffer, Move move) {
  if (keyText == nullptr) {
    if (keyBuffer != nullptr) keyBuffer[0] = 0;
    state.lastResult = -1;
    return -1;
  }
  return Position(keyBuffer, [&](TreeState& t) { return move(t, KeyFromText(keyText)); });
}

}  // namespace

IndexState& State() { return state; }

void LibraryLoad() {
  // The state is ready before this runs (constant-initialised, or on MinGW
  // initialised by the C runtime before DllMain); nothing is left to do.
}

void LibraryUnload() {
  Guard guard(state.lock);
  storage::CloseIndex(state.tree.store);
}

int16_t ExitProcedure() {
  Guard guard(state.lock);
  storage::CloseIndex(state.tree.store);
  return static_cast<int16_t>(state.lastResult);
}

int32_t AddKey(const char* key, int32_t recordNumber) {
  Guard guard(state.lock);
  TreeState& t = state.tree;
  t.lastStatus = kFalse;
  if (!IndexOpen() || key == nullptr) return kFalse;
  if (t.store.writeFailed) return kFalse;
  return FinishChange(btree::AddKey(t, KeyFromText(key), recordNumber));
}

int32_t DeleteKey(const char* key, int32_t recordNumber) {
  Guard guard(state.lock);
  TreeState& t = state.tree;
  t.lastStatus = kFalse;
  if (!IndexOpen() || key == nullptr) return kFalse;
  if (t.store.writeFailed) return kFalse;
  return FinishChange(btree::DeleteKey(t, KeyFromText(key), recordNumber));
}

int32_t FindKey(const char* key) {
  Guard guard(state.lock);
  TreeState& t = state.tree;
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
  Guard guard(state.lock);
  storage::CloseIndex(state.tree.store);
  return state.lastResult;
}

int32_t Create(const char* fileName, int16_t keyLength, int16_t uniqueKeys) {
  Guard guard(state.lock);
  TreeState& t = state.tree;
  if (fileName == nullptr) {
    t.lastStatus = kFalse;
    return kFalse;
  }
  const storage::CreateOutcome outcome =
      storage::CreateIndex(t.store, fileName, keyLength, uniqueKeys);
  t.lastStatus = outcome == storage::CreateOutcome::kCreated ? kTrue : kFalse;
  return t.lastStatus;
}

int32_t Open(const char* fileName) {
  Guard guard(state.lock);
  TreeState& t = state.tree;
  if (fileName == nullptr) {
    t.lastStatus = kFalse;
    return kFalse;
  }
  const storage::OpenResult opened = storage::OpenIndex(t.store, fileName);
  if (opened.outcome != storage::OpenOutcome::kOpened) {
    t.lastStatus = kFalse;
    return kFalse;
  }
  // A position left in another file names nothing in this one; reopening
  // the same file keeps it, so a host can go on stepping where it stopped.
  if (!opened.sameFile) t.depth = 0;
  t.lastStatus = kTrue;
  return kTrue;
}

int32_t GetFirst(char* keyBuffer) {
  Guard guard(state.lock);
  return Position(keyBuffer, btree::MoveFirst);
}
int32_t GetLast(char* keyBuffer) {
  Guard guard(state.lock);
  return Position(keyBuffer, btree::MoveLast);
}
int32_t GetNext(char* keyBuffer) {
  Guard guard(state.lock);
  return Position(keyBuffer, btree::MoveNext);
}
int32_t GetPrevious(char* keyBuffer) {
  Guard guard(state.lock);
  return Position(keyBuffer, btree::MovePrevious);
}
int32_t GetNextKey(const char* key, char* keyBuffer) {
  Guard guard(state.lock);
  return PositionFromKey(key, keyBuffer, btree::MoveNextKey);
}
int32_t GetPreviousKey(const char* key, char* keyBuffer) {
  Guard guard(state.lock);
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
