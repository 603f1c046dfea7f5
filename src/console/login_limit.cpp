#include "console/login_limit.h"

#include "console/http_message.h"
#include "console/sqlite_db.h"

namespace harbrook::console {
namespace {

// Longer names are cut for the key: no such user exists, and the table stays small.
constexpr size_t kKeyNameBytes = 256;

bool is_loopback(const std::string& address) {
  const std::string lower = to_lower(address);
  return lower == "local" || lower == "::1" || lower.rfind("127.", 0) == 0 || lower.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

std::string attempt_key(const std::string& address, const std::string& name) {
  if (!is_loopback(address)) return address;
  return "loopback:" + name.substr(0, kKeyNameBytes);
}

bool attempts_exhausted(Connection& db, const std::string& key, double now) {
  Statement attempt(db, "SELECT count, since FROM attempts WHERE ip = ?");
  attempt.bind(1, key);
  return attempt.step() && now - attempt.real(1) < kAttemptWindowSeconds && attempt.integer(0) >= kMaxFailedAttempts;
}

void record_failed_attempt(Connection& db, const std::string& key, double now) {
  int64_t count = 0;
  double since = now;
  {
    Statement attempt(db, "SELECT count, since FROM attempts WHERE ip = ?");
    attempt.bind(1, key);
    if (attempt.step() && now - attempt.real(1) < kAttemptWindowSeconds) {
      count = attempt.integer(0);
      since = attempt.real(1);
    }
  }
  const int64_t next = count + 1;
  Statement(db, "INSERT OR REPLACE INTO attempts (ip, count, since) VALUES (?, ?, ?)")
      .bind(1, key)
      .bind(2, next)
      .bind(3, next > 1 ? since : now)
      .run();
  // Names offered from loopback each get a row: expired ones go.
  Statement(db, "DELETE FROM attempts WHERE since <= ?").bind(1, now - kAttemptWindowSeconds).run();
}

void clear_attempts(Connection& db, const std::string& key) {
  Statement(db, "DELETE FROM attempts WHERE ip = ?").bind(1, key).run();
}

}  // namespace harbrook::console
