// What the tool does with SIGINT, SIGTERM and SIGHUP. By default they end
// the process at once; two things change that:
// - a temporary file being built is named here, and a signal removes it
//   before the process ends, so an interrupted build leaves nothing behind;
// - inside a DeferSignals scope (a batch of changes through the library) a
//   signal only marks the request, so that the change in progress completes
//   and the header is written before the process ends.
// The process always ends by the signal itself, so a shell sees 128 + the
// signal number (130 for SIGINT, 143 for SIGTERM).
// Single-threaded.
#pragma once

#include <string>

namespace karvo::tool {

// Names the file that a signal removes; an empty name forgets it. The name
// is copied where the handler can read it without allocating.
void RemoveOnSignal(const std::string& path);

class DeferSignals {
 public:
  DeferSignals();
  // Ends the process by a pending signal. Declare the scope before what
  // must be closed first (an open index), so that it is closed by then.
  ~DeferSignals();
  DeferSignals(const DeferSignals&) = delete;
  DeferSignals& operator=(const DeferSignals&) = delete;

  // The signal that arrived since the scope began, or 0.
  int Pending() const;
  // Ends the process by the pending signal, as it would have ended at once.
  [[noreturn]] void Resend() const;
};

}  // namespace karvo::tool
