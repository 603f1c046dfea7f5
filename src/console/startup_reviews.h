#pragma once
// The console's startup reviews: what a preflight showed the operator, kept so
// that the enrolment commits exactly that and nothing else.
//
// A review lives 180 seconds and is keyed by a browser token (32 random bytes,
// unpadded URL-safe Base64). At most 100 are kept: before a new one is stored
// the expired ones are dropped and, if 100 or more remain, the oldest. The
// store lives and dies with the console process. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook::console {

inline constexpr double kReviewLifetime = 180;
inline constexpr size_t kReviewsKept = 100;

struct StartupReview {
  std::string account_id;
  std::string mode;
  double created = 0;
  double expires = 0;
  std::string config;       // signature of the configuration document
  std::string state;        // signature of the state file's content as read
  std::string credentials;  // fingerprint of the monitor credentials
  Json candidates;          // contract -> captured ledger, in configuration order
  // Candidates that replace the contract's present ledger (renewable ledgers
  // the exchange has outgrown).
  std::vector<std::string> renewals;
};

class StartupReviews {
 public:
  // Stores the review under a new token, which it returns.
  std::string add(StartupReview review, double now);
  std::optional<StartupReview> find(const std::string& token) const;
  void remove(const std::string& token);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StartupReview> reviews_;  // guarded by mutex_
};

}  // namespace harbrook::console
