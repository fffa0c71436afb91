// The library frame: what the loader runs when the library is loaded into a
// process and when it is released. The platform file (an ELF constructor and
// destructor, or DllMain on Windows) calls these two entry points, which the
// api layer defines: load sets up the index state before any export can run,
// unload closes an open index exactly as the exit procedure does.
#pragma once

namespace karvo::api {
void LibraryLoad();
void LibraryUnload();
}  // namespace karvo::api
