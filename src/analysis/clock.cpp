#include "analysis/clock.h"

namespace harbrook::analysis {
namespace {

class ThreadClock : public Clock {
 public:
  double wall() const override { return current_clock().wall(); }
  double monotonic() const override { return current_clock().monotonic(); }
  void pause(double seconds) const override { current_clock().pause(seconds); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const ThreadClock>();
  return clock;
}

}  // namespace harbrook::analysis
