// Windows creates processes afresh: no process is a copy of another.
#include "platform/process.h"

namespace karvo::platform {

void RunAroundFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace karvo::platform
