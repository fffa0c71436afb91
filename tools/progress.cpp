/*
 * Redraws one terminal line in place for one phase at a time: Begin sets the scale, Update filters
 * steps before calling Draw, and End forces the final state and ends the line.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace karvo::tool {

Progress::Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}

// A phase abandoned without End gets only its newline, not a false 100%.
Progress::~Progress() {
  if (active_) std::fputc('\n', stderr);
}

void Progress::Begin(const std::string& phase, uint64_t total) {
  if (!shown_) return;
  if (active_) End();
  phase_ = phase;
  total_ = total;
  lastDone_ = 0;
  // Checking the clock on every step would cost more than the step.
  step_ = total / 1000 + 1;
  active_ = true;
  Draw(0, true);
}

void Progress::End() {
  if (!shown_ || !active_) return;
  Draw(total_, true);
  std::fputc('\n', stderr);
  active_ = false;
}

void Progress::Draw(uint64_t done, bool force) {
  // Recorded even when the draw is skipped below, so Update waits another step_ before the clock
  // is read again.
  lastDone_ = done;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  constexpr int kWidth = 30;
  // An empty phase counts as complete, which avoids 0/0.
  const double fraction =
      total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
  // Truncates: 50 of 200 gives 7 of 30 cells and 25%.
  const int filled = static_cast<int>(fraction * kWidth);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = 0;
  std::fprintf(stderr, "\r%-10s [%s] %3d%% %llu/%llu", phase_.c_str(), bar,
               static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total_));
  std::fflush(stderr);
}

}  // namespace karvo::tool
