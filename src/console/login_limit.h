#pragma once
// Failed-password counters (the control store's `attempts` table), shared by the
// login and the password change: five failures within 300 seconds of the first
// refuse every further try, the right password included, until those 300
// seconds have passed; the next failure after that opens a new window.
//
// Every local process reaches the console from the same loopback address, so
// one counter per address would let any of them lock the administrator out of
// the console. A loopback client's counter is therefore kept per login name
// (failures under other names never touch the administrator's); any other
// client keeps one counter per address, its own.

#include <string>

namespace harbrook::console {

class Connection;

inline constexpr int kMaxFailedAttempts = 5;
inline constexpr double kAttemptWindowSeconds = 300;

// The counter's row key for a client address ("local" when there is no peer)
// and the login name offered.
std::string attempt_key(const std::string& address, const std::string& name);

// True when the key's window is open and holds kMaxFailedAttempts failures.
bool attempts_exhausted(Connection& db, const std::string& key, double now);
// Counts one failure; rows whose window has passed are dropped on the way.
void record_failed_attempt(Connection& db, const std::string& key, double now);
void clear_attempts(Connection& db, const std::string& key);

}  // namespace harbrook::console
