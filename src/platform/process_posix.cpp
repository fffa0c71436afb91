// fork(2) handlers through pthread_atfork(3); the C runtime drops them when
// the library that registered them is unloaded.
#include <pthread.h>

#include "platform/process.h"

namespace karvo::platform {

void RunAroundFork(void (*before)(), void (*inParent)(), void (*inChild)()) {
  ::pthread_atfork(before, inParent, inChild);
}

}  // namespace karvo::platform
