// A progress bar on stderr for long subcommands, shown only when stderr is
// a terminal; otherwise every call does nothing, so logs and pipes stay
// clean. Redraws at most every 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace karvo::tool {

class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a phase of `total` steps, e.g. ("sorting", 1000000).
  void Begin(const std::string& phase, uint64_t total);
  void Update(uint64_t done) {
    if (shown_ && (done - lastDone_ >= step_ || done == total_)) Draw(done, false);
  }
  // Ends the phase: draws it at 100% and moves to a new line.
  void End();
  // Whether the bar is drawn at all (stderr is a terminal).
  bool shown() const { return shown_; }

 private:
  void Draw(uint64_t done, bool force);

  bool shown_ = false;
  std::string phase_;
  uint64_t total_ = 0;
  uint64_t lastDone_ = 0;
  uint64_t step_ = 1;
  bool active_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace karvo::tool
