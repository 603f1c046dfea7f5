#include "analysis/clock.h"

#include <time.h>

#include <chrono>

namespace harbrook::analysis {
namespace {

class SystemClock : public Clock {
 public:
  double wall() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
#ifdef CLOCK_BOOTTIME
    // Keeps counting through suspend, unlike CLOCK_MONOTONIC, so a cache age
    // measured across a suspended laptop is its real age.
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) return ts.tv_sec + ts.tv_nsec / 1e9;
#endif
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace harbrook::analysis
