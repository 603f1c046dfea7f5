#include "testing/eventually.h"

#include <exception>
#include <thread>

namespace harbrook::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval, const std::function<bool()>& give_up) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (done()) return true;
      if (give_up && give_up()) return false;
    } catch (const std::exception&) {
      // Read again on the next try.
    }
    std::this_thread::sleep_for(interval);
  }
  return false;
}

}  // namespace harbrook::testing
