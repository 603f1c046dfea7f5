#pragma once
// The clock every part of the trading path reads: the trader, its ledger, the
// analysis entry gate and the worker loop.
//
//  wall()        epoch seconds with fraction: what documents store, order ids
//                are stamped with and pauses are measured against.
//  monotonic()   seconds on a clock that never steps and is shared by every
//                process of this machine since boot (Linux CLOCK_BOOTTIME):
//                ages, back-offs and throttles.
//  pause(s)      waits that long on this clock (a real sleep on the machine's).
//
// current_clock() is the clock of the calling thread: the machine's, unless a
// ClockScope on this thread installed another one. A backtest installs its
// replay clock for the thread that drives its traders, so that several
// backtests can run side by side on their own threads while every other
// thread (and every live worker) keeps reading the machine.
//
// Implementations must be safe to call from any thread.

namespace harbrook {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double wall() const = 0;
  virtual double monotonic() const = 0;
  virtual void pause(double seconds) const;
};

// The machine's clocks.
const Clock& machine_clock();

// The calling thread's clock.
const Clock& current_clock();

// Installs `clock` as the calling thread's clock for the scope's life.
// REQUIRES: `clock` outlives the scope; scopes nest.
class ClockScope {
 public:
  explicit ClockScope(const Clock& clock);
  ~ClockScope();
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace harbrook
