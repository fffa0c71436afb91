// fork(2) handlers through pthread_atfork(3); the C runtime drops them when
// the library that registered them is unloaded.
#include <cerrno>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "platform/process.h"

namespace karvo::platform {

void RunAroundFork(void (*before)(), void (*inParent)(), void (*inChild)()) {
  ::pthread_atfork(before, inParent, inChild);
}

void SleepMilliseconds(int milliseconds) {
  struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint64_t PhysicalMemoryBytes() {
  // Asked once: every open sizes its node cache from it, and each asking is
  // a system call.
  static const uint64_t bytes = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return uint64_t{0};
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  }();
  return bytes;
}

}  // namespace karvo::platform
