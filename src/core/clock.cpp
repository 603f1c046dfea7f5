#include "core/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace harbrook {
namespace {

class MachineClock : public Clock {
 public:
  double wall() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
#ifdef CLOCK_BOOTTIME
    // Keeps counting through suspend, unlike CLOCK_MONOTONIC, so an age
    // measured across a suspended laptop is its real age.
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) return ts.tv_sec + ts.tv_nsec / 1e9;
#endif
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

thread_local const Clock* installed = nullptr;

}  // namespace

void Clock::pause(double seconds) const {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const Clock& machine_clock() {
  static const MachineClock clock;
  return clock;
}

const Clock& current_clock() { return installed ? *installed : machine_clock(); }

ClockScope::ClockScope(const Clock& clock) : previous_(installed) { installed = &clock; }

ClockScope::~ClockScope() { installed = previous_; }

}  // namespace harbrook
