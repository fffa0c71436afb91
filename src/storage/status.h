// Status: what one call of the block store or the engine came to, returned
// by value. A call that ran to its end carries its outcome (the TRUE or
// FALSE the exports give); one that could not carries the fault that stopped
// it, with its detail text and the block where it was met. Nothing of it is
// kept anywhere else: a new call starts from a new Status.
// Small and trivially copyable, so that it comes back in registers.
#pragma once

#include <cstdint>
#include <type_traits>

namespace karvo::storage {

// What a call that ran came to: kYes is the exports' TRUE (found, added,
// deleted, on an entry), kNo their FALSE (not found, refused because the key
// is present, passed an end of the index).
enum class Outcome : uint8_t { kNo, kYes };

enum class Fault : uint8_t {
  kNone,
  kDamaged,   // the file holds something a sound index never holds
  kIoFailed,  // the system failed a read or a write
  kFull,      // a new block would need a block number past the format's last
  kBusy,      // (a shared store) other holders kept the file for the whole wait
  // (a read-only shared store) a commit cut off part-way left more to put
  // back than a reader holds in memory: a writer must take the file first
  kNeedsWriter,
  // (a shared store reading without the file's locks) the read needs a
  // block the store does not hold: it is made again with the file taken,
  // and this never reaches a host
  kNotHeld,
};

struct Status {
  const char* detail = "";  // what was wrong; "" when nothing was
  int32_t block = 0;        // where it was met; 0 when not at a block
  Outcome outcome = Outcome::kNo;
  Fault fault = Fault::kNone;

  static constexpr Status Yes() { return {"", 0, Outcome::kYes, Fault::kNone}; }
  static constexpr Status No() { return {}; }

  // Ran to its end, whatever its outcome.
  constexpr bool ran() const { return fault == Fault::kNone; }
  constexpr bool failed() const { return fault != Fault::kNone; }
  // Ran, and came to the exports' TRUE.
  constexpr bool yes() const { return ran() && outcome == Outcome::kYes; }
  // The same as ran(), for `if (!Call())` where only the failure matters.
  constexpr explicit operator bool() const { return ran(); }
};

static_assert(std::is_trivially_copyable_v<Status>);
static_assert(sizeof(Status) <= 16);

// The one place damage and I/O failures are made: a breakpoint here catches
// every one of them. Always a failed Status.
Status Refuse(Fault fault, const char* detail, int32_t block = 0);

}  // namespace karvo::storage
