#pragma once
// Time sources of the analysis feed, behind an interface so tests can drive them.
//
//  wall()       epoch seconds with fraction: what documents store and what the
//               snapshot's timestamps are compared with.
//  monotonic()  seconds on a clock that never steps and is shared by every
//               process of this machine since boot (Linux CLOCK_BOOTTIME): the
//               cache ages and back-offs that several processes compare.
//
// Implementations must be safe to call from any thread.

#include <memory>

namespace harbrook::analysis {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double wall() const = 0;
  virtual double monotonic() const = 0;
};

// The machine's clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace harbrook::analysis
