#pragma once
// Failed-login counters (the control store's `attempts` table), shared by the
// login, the password change and the second factor's settings: five failures
// within 300 seconds of the first refuse every further try, the right password
// included, until those 300 seconds have passed; the next failure after that
// opens a new window.
//
// Whom a failure counts against follows device cookies: a browser that has
// logged in under a name keeps a cookie signed for that name (an HMAC under a
// key of the control store). A failure sent with a valid device cookie counts
// against that device only, so a flood of guesses from other clients, which
// locks the name for every client without such a cookie, never keeps out the
// administrator's own browser. Every local process reaches the console from
// the same loopback address, so addresses are not counted at all.
//
// Each attempt is counted before the password is verified (the verification
// runs without any lock), and a login that succeeds clears its counter again:
// concurrent guesses can never exceed the five of a window.

#include <string>

#include "core/json.h"

namespace harbrook::console {

class Connection;

inline constexpr int kMaxFailedAttempts = 5;
inline constexpr double kAttemptWindowSeconds = 300;
inline constexpr const char* kDeviceCookieName = "orvo_device";
inline constexpr double kDeviceCookieSeconds = 365 * 86400.0;

// The counter's row key for clients without a valid device cookie.
std::string name_key(const std::string& name);
// The row key of the device that `cookie` names, when it was signed for
// `name`; empty otherwise (absent, malformed, forged or another name's).
std::string device_key(Connection& db, const std::string& cookie, const std::string& name);
// A new device cookie value for a browser that logged in under `name`.
std::string new_device_cookie(Connection& db, const std::string& name);
// The Set-Cookie text of a device cookie (sent to the login only).
std::string device_cookie_header(const std::string& value, bool secure);

// True when the key's window is open and holds kMaxFailedAttempts failures.
bool attempts_exhausted(Connection& db, const std::string& key, double now);
// Counts one failure; rows whose window has passed are dropped on the way.
void record_failed_attempt(Connection& db, const std::string& key, double now);
void clear_attempts(Connection& db, const std::string& key);
// Takes back one counted attempt (a login that only lacked its second factor).
void refund_attempt(Connection& db, const std::string& key);

// The audit trail of failed logins: one row per offered name and 300-second
// window, the first failure's time, with `count` raised by each further
// failure. `detail` holds the name and address; count is added to it.
void audit_failed_login(Connection& db, const std::string& action, const Json& detail, double now);

}  // namespace harbrook::console
