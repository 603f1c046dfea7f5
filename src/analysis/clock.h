#pragma once
// Time sources of the analysis feed: the system's clock (core/clock.h).
//
//  wall()       epoch seconds with fraction: what documents store and what the
//               snapshot's timestamps are compared with.
//  monotonic()  the shared monotonic clock: the cache ages and back-offs that
//               several processes compare.
//
// system_clock() reads the calling thread's clock at every call (the machine's
// unless a backtest drives it), so the entry gate sees the time the trader sees.

#include <memory>

#include "core/clock.h"

namespace harbrook::analysis {

using Clock = harbrook::Clock;

// The calling thread's clock (current_clock()), as a shared object.
std::shared_ptr<const Clock> system_clock();

}  // namespace harbrook::analysis
