// ELF load and unload hooks of the shared library.
#include "platform/library_frame.h"

namespace {

__attribute__((constructor)) void OnLoad() { karvo::api::LibraryLoad(); }

__attribute__((destructor)) void OnUnload() { karvo::api::LibraryUnload(); }

}  // namespace
