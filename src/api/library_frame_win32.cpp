// DllMain of Karvo.dll: sets up the state when a process loads the library and
// releases it when the process frees the library (FreeLibrary) or ends. When
// the process ends, Windows has already stopped its other threads; one may
// have been stopped inside an export, which the unload hook's rule covers.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "api/library_frame.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: karvo::api::LibraryLoad(); break;
    case DLL_PROCESS_DETACH: karvo::api::LibraryUnload(); break;
    default: break;
  }
  return TRUE;
}
