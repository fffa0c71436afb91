/*
 * Forks a child that runs one callback, reports the result and then parks until the parent lets it
 * go. Two pipes carry the signals: the constructor blocks until the child's '1' or '0' arrives on
 * `ready`, and Finish releases the child by closing the write end of `go`, then reaps it.
 */
#include "support/other_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace karvo::testing {
namespace {

ssize_t ReadRetrying(int fd, char* c) {
  ssize_t got;
  do {
    got = ::read(fd, c, 1);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

OtherProcess::OtherProcess(const std::function<bool()>& hold,
                           const std::function<void()>& release) {
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    const char held = hold() ? '1' : '0';
    (void)!::write(ready[1], &held, 1);
    ::close(ready[1]);
    char c;
    // No byte is sent on this pipe; read returns 0 at end of file, which the child's own copy of
    // the write end would prevent if still open.
    while (ReadRetrying(go[0], &c) > 0) {
    }
    if (release) release();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  go_ = go[1];
  char held = '0';
  // A child that dies before reporting leaves end of file here, which counts as not holding.
  if (ReadRetrying(ready[0], &held) != 1) held = '0';
  ::close(ready[0]);
  holding_ = held == '1';
}

OtherProcess::~OtherProcess() { Finish(); }

bool OtherProcess::Finish() {
  // child_ is -1 once reaped, so the destructor after an explicit Finish neither closes nor waits
  // twice.
  if (child_ < 0) return exitedCleanly_;
  ::close(go_);
  go_ = -1;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(child_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  child_ = -1;
  exitedCleanly_ = rc >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return exitedCleanly_;
}

}  // namespace karvo::testing
