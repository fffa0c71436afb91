#include "signals.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace karvo::tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: only lock-free atomics and a fixed buffer.
volatile sig_atomic_t deferring = 0;
volatile sig_atomic_t pending = 0;
volatile sig_atomic_t haveTemporary = 0;
char temporary[PATH_MAX + 1];
bool installed = false;

void Handle(int signal) {
  if (deferring != 0) {
    if (pending == 0) pending = signal;
    return;
  }
  if (haveTemporary != 0) ::unlink(temporary);
  // Die by the signal itself, so the parent sees how the process ended.
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

void Install() {
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = Handle;
  sigemptyset(&action.sa_mask);
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kSignals) {
    struct sigaction old {};
    // A signal the caller had ignored (nohup, a background job) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace

void RemoveOnSignal(const std::string& path) {
  Install();
  haveTemporary = 0;
  if (path.empty() || path.size() > PATH_MAX) return;
  std::memcpy(temporary, path.c_str(), path.size() + 1);
  haveTemporary = 1;
}

DeferSignals::DeferSignals() {
  Install();
  pending = 0;
  deferring = 1;
}

DeferSignals::~DeferSignals() {
  deferring = 0;
  // A signal not yet acted on still ends the process, as it would have.
  if (pending != 0) Resend();
}

int DeferSignals::Pending() const { return pending; }

void DeferSignals::Resend() const {
  deferring = 0;
  const int signal = pending;
  std::signal(signal, SIG_DFL);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace karvo::tool
