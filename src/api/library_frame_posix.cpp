// ELF load and unload hooks of the shared library. The destructor runs at
// dlclose(), and at exit() after the process's exit handlers, whichever way
// the library was loaded.
#include "api/library_frame.h"

namespace {

__attribute__((constructor)) void OnLoad() { karvo::api::LibraryLoad(); }

__attribute__((destructor)) void OnUnload() { karvo::api::LibraryUnload(); }

}  // namespace
