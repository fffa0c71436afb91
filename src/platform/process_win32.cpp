// Windows creates processes afresh: no process is a copy of another.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/process.h"

namespace karvo::platform {

void RunAroundFork(void (*)(), void (*)(), void (*)()) {}

void SleepMilliseconds(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

uint64_t PhysicalMemoryBytes() {
  // Asked once, as on POSIX.
  static const uint64_t bytes = [] {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? uint64_t{status.ullTotalPhys} : uint64_t{0};
  }();
  return bytes;
}

}  // namespace karvo::platform
