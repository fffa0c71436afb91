// The guard that keeps a header view of an emptied file from killing the
// host hands every other SIGBUS on as the host's own action would take it.
// The guard is installed with the first view a process maps, over the action
// in place then: each case runs in a forked child that sets its action first
// and maps its first view after, so nothing here maps a view in the test's
// own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/test_support.h"

namespace karvo::platform {
namespace {

constexpr int kHandled = 42;  // the host's handler ran
constexpr int kWentOn = 7;    // the signal was ignored and the child went on
constexpr int kBroken = 99;   // the child could not set its case up

void ExitFromInfoHandler(int, siginfo_t*, void*) { ::_exit(kHandled); }
void ExitFromPlainHandler(int) { ::_exit(kHandled); }

enum class HostAction : uint8_t { kInfoHandler, kPlainHandler, kDefault, kIgnore };
enum class Fault : uint8_t { kOtherMapping, kRaised };

struct GuardCase {
  const char* name;
  HostAction action;
  Fault fault;
  int exitCode;  // -1: killed by SIGBUS
};

const GuardCase kGuardCases[] = {
    {"a fault reaches a handler with info", HostAction::kInfoHandler, Fault::kOtherMapping,
     kHandled},
    {"a fault reaches a plain handler", HostAction::kPlainHandler, Fault::kOtherMapping, kHandled},
    {"a fault with the default action kills", HostAction::kDefault, Fault::kOtherMapping, -1},
    {"an ignored fault still kills", HostAction::kIgnore, Fault::kOtherMapping, -1},
    {"a raised signal reaches a handler", HostAction::kPlainHandler, Fault::kRaised, kHandled},
    {"a raised signal with the default action kills", HostAction::kDefault, Fault::kRaised, -1},
    {"a raised signal ignored is dropped", HostAction::kIgnore, Fault::kRaised, kWentOn},
};

void SetHostAction(HostAction action) {
  struct sigaction act = {};
  sigemptyset(&act.sa_mask);
  switch (action) {
    case HostAction::kInfoHandler:
      act.sa_sigaction = ExitFromInfoHandler;
      act.sa_flags = SA_SIGINFO;
      break;
    case HostAction::kPlainHandler: act.sa_handler = ExitFromPlainHandler; break;
    case HostAction::kDefault: act.sa_handler = SIG_DFL; break;
    case HostAction::kIgnore: act.sa_handler = SIG_IGN; break;
  }
  if (::sigaction(SIGBUS, &act, nullptr) != 0) ::_exit(kBroken);
}

// In the child: the host's action, then a view of `index` (the guard's
// install), checked to survive the file being emptied, then a SIGBUS that
// is no view's.
[[noreturn]] void RunChild(const GuardCase& c, const std::string& index, const std::string& other) {
  SetHostAction(c.action);
  File file;
  HeaderView view;
  if (FileOpenForSharing(index.c_str(), true, file) != FileStatus::kOk ||
      !MapHeader(file, 1024, view))
    ::_exit(kBroken);
  if (FileSetLength(file, 0) == false) ::_exit(kBroken);
  uint8_t got[8];
  if (ReadHeaderView(view, 0, got, sizeof got)) ::_exit(kBroken);
  if (c.fault == Fault::kRaised) {
    (void)::raise(SIGBUS);
    ::_exit(kWentOn);
  }
  // A private mapping of another file, emptied: the load past its end faults.
  const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapped = fd < 0 ? MAP_FAILED
                        : ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(kBroken);
  const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(mapped);
  const uint8_t touched = bytes[10];
  ::_exit(touched == 0 ? kWentOn : kWentOn + 1);
}

TEST(FaultGuardTest, OtherFaultsGoOnToTheHostsAction) {
  for (const GuardCase& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string index = dir.File("index");
    const std::string other = dir.File("other");
    testing::WriteBytes(index, std::vector<uint8_t>(2048, 'i'));
    testing::WriteBytes(other, std::vector<uint8_t>(8192, 'o'));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunChild(c, index, other);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.exitCode < 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), SIGBUS);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
  }
}

}  // namespace
}  // namespace karvo::platform
