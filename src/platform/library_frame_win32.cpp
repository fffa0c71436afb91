// DllMain of Karvo.dll: sets up the index state when a process loads the
// library and closes an open index, as the exit procedure does, when the
// process releases it (FreeLibrary) or ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "api/index_state.h"
#include "platform/library_frame.h"

namespace {

// When the process ends, Windows has already stopped its other threads. One
// of them may have been stopped inside an export, holding the state's lock
// with the index half-changed: waiting for that lock would hang the exit for
// ever, and closing would write a header for a half-done change. Such an
// index is left as the blocks written so far have made it.
void UnloadAtProcessExit() {
  std::mutex& lock = karvo::api::State().lock;
  if (!lock.try_lock()) return;
  lock.unlock();  // no other thread is left to take it in between
  karvo::api::LibraryUnload();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      karvo::api::LibraryLoad();
      break;
    case DLL_PROCESS_DETACH:
      // reserved is null for FreeLibrary and non-null when the process ends.
      if (reserved == nullptr) {
        karvo::api::LibraryUnload();
      } else {
        UnloadAtProcessExit();
      }
      break;
    default:
      break;
  }
  return TRUE;
}
