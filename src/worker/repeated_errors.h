#pragma once
// Keeps logs/error.log readable while a contract fails the same way at every
// visit (a blocked contract is checked again every few seconds): an error is
// written when it is new for its contract, differs from the last one written,
// or was last written at least `period` seconds ago; the identical lines left
// out in between are counted and named on the next line written. Once the
// contract passes a visit without error, its next error is written at once.

#include <map>
#include <string>

namespace harbrook::worker {

inline constexpr double kErrorRepeatSeconds = 300;

class RepeatedErrors {
 public:
  explicit RepeatedErrors(double period_seconds = kErrorRepeatSeconds) : period_(period_seconds) {}

  // Whether to write `text` for `key` at `now` (monotonic seconds); when it
  // is, `left_out` is set to the number of identical lines left out since the
  // last one written.
  bool due(const std::string& key, const std::string& text, double now, int& left_out);
  // The contract passed: forget its last error.
  void clear(const std::string& key) { last_.erase(key); }

 private:
  struct Last {
    std::string text;
    double written_at = 0;
    int left_out = 0;
  };
  double period_;
  std::map<std::string, Last> last_;
};

}  // namespace harbrook::worker
