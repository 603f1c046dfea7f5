#include "worker/repeated_errors.h"

namespace harbrook::worker {

bool RepeatedErrors::due(const std::string& key, const std::string& text, double now, int& left_out) {
  auto it = last_.find(key);
  if (it != last_.end() && it->second.text == text && now - it->second.written_at < period_) {
    ++it->second.left_out;
    return false;
  }
  left_out = it != last_.end() && it->second.text == text ? it->second.left_out : 0;
  last_[key] = Last{text, now, 0};
  return true;
}

}  // namespace harbrook::worker
