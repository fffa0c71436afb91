// The library frame: what runs when the library is loaded into a process, when
// the process forks, and when the library is released (unloaded, or the
// process ends). The loader hooks of each platform (an ELF constructor and
// destructor, or DllMain) call these; the api layer owns them, as it owns the
// state they set up and tear down.
#pragma once

namespace karvo::api {

// Builds the state and registers the fork handlers.
void LibraryLoad();

// Closes an open index as the exit procedure does, gives the state's memory
// back and leaves every later export failing. Safe to call more than once.
// It never waits: when an export is running (in another thread, or in this
// one under a signal handler that ends the process), that export holds the
// index half-changed, and the index is left exactly as the blocks written so
// far have made it, with no header written over a half-done change.
void LibraryUnload();

}  // namespace karvo::api
