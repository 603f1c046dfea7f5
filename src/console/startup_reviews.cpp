#include "console/startup_reviews.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/random.h"

namespace harbrook::console {

std::string StartupReviews::add(StartupReview review, double now) {
  review.created = now;
  review.expires = now + kReviewLifetime;
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(reviews_, [now](const auto& entry) { return entry.second.expires <= now; });
  while (reviews_.size() >= kReviewsKept) {
    auto oldest = std::min_element(reviews_.begin(), reviews_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    reviews_.erase(oldest);
  }
  std::string token = random_token();
  while (reviews_.contains(token)) token = random_token();
  reviews_.emplace(token, std::move(review));
  return token;
}

std::optional<StartupReview> StartupReviews::find(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = reviews_.find(token);
  if (it == reviews_.end()) return std::nullopt;
  return it->second;
}

void StartupReviews::remove(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  reviews_.erase(token);
}

size_t StartupReviews::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reviews_.size();
}

}  // namespace harbrook::console
