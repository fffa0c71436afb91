// What the operating system tells a library about the process it lives in:
// that the process is about to fork and has forked, and the machine's memory.
// Call once, while the library is loaded.
#pragma once

#include <cstdint>

namespace karvo::platform {

// Registers three functions run around fork(): `before` in the forking thread
// just before the process is copied, `inParent` and `inChild` in that thread
// of each process just after. Does nothing where processes are not forked
// (Windows). The registration ends when the library is unloaded.
void RunAroundFork(void (*before)(), void (*inParent)(), void (*inChild)());

// Sleeps the calling thread for about `milliseconds`.
void SleepMilliseconds(int milliseconds);

// The machine's physical memory in bytes; 0 when the system does not say.
// The system is asked at the first call only.
uint64_t PhysicalMemoryBytes();

}  // namespace karvo::platform
