// What the operating system tells a library about the process it lives in:
// for now, that the process is about to fork and has forked.
// Call once, while the library is loaded.
#pragma once

namespace karvo::platform {

// Registers three functions run around fork(): `before` in the forking thread
// just before the process is copied, `inParent` and `inChild` in that thread
// of each process just after. Does nothing where processes are not forked
// (Windows). The registration ends when the library is unloaded.
void RunAroundFork(void (*before)(), void (*inParent)(), void (*inChild)());

}  // namespace karvo::platform
