// A second process for tests of what one process sees while another holds a
// file: the child runs `hold`, reports whether it succeeded, keeps what it
// acquired until the parent lets it go, then runs `release` and exits.
// POSIX only (fork); the child never returns into the test framework.
#pragma once

#include <functional>
#include <sys/types.h>

namespace karvo::testing {

class OtherProcess {
 public:
  // Returns once the child has run `hold`.
  OtherProcess(const std::function<bool()>& hold, const std::function<void()>& release);
  ~OtherProcess();
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // True when `hold` succeeded in the child.
  bool holding() const { return holding_; }

  // Lets the child run `release` and waits until it has exited; true when it
  // exited normally. Later calls do nothing and return the same.
  bool Finish();

 private:
  pid_t child_ = -1;
  int go_ = -1;  // closed by the parent to let the child go
  bool holding_ = false;
  bool exitedCleanly_ = false;
};

}  // namespace karvo::testing
