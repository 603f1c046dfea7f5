#pragma once
// The administrator's second factor: time-based one-time passwords (RFC 6238:
// HMAC-SHA-1, 30-second steps, 6 digits, as authenticator apps expect) and ten
// single-use recovery codes.
//
// The secret is sealed with the credential store's key of the data directory
// (seal_secret) and kept in the control store's `second_factors` table with the
// digests of the unused recovery codes. Enrolment draws a secret (row not yet
// enabled) and is confirmed by a first valid code, which also draws the
// recovery codes; only then does a login need a code. A code is accepted in its
// own step or one step either side (clock drift), compared in constant time,
// and never twice: the step it was used in is kept, and codes of that step or
// an earlier one are refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace harbrook::console {

class Connection;

inline constexpr int kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
inline constexpr int kRecoveryCodes = 10;
inline constexpr const char* kTotpIssuer = "Harbrook";

// RFC 4648 Base32 without padding, and its reading (case and blanks ignored);
// nullopt for other characters.
std::string base32_encode(std::string_view bytes);
std::optional<std::string> base32_decode(std::string_view text);

// The HOTP value (RFC 4226) of `key` for the counter, `digits` long with
// leading zeros; SHA-1 as authenticator apps use.
std::string hotp(std::string_view key, uint64_t counter, int digits = kTotpDigits);
// The time step of a Unix time.
uint64_t totp_step(double unix_time);

// The otpauth:// address an authenticator app reads from the QR code.
std::string totp_uri(const std::string& user, const std::string& secret_base32);
// The address as a QR code: an SVG document (libqrencode, error correction M).
std::string qr_svg(const std::string& text);

struct SecondFactorState {
  bool enabled = false;
  bool pending = false;  // enrolment begun, not confirmed yet
  int recovery_left = 0;
};
SecondFactorState second_factor_state(Connection& db, const std::string& user);

// Draws and keeps a new secret for an enrolment of `user` (replacing an
// unconfirmed one); returns it in Base32. ConflictError when already enabled.
std::string begin_enrolment(Connection& db, const std::filesystem::path& data_dir, const std::string& user,
                            double now);
// Confirms the pending enrolment with a code of its secret; returns the ten
// recovery codes, which are never shown again. ValidationError for a wrong code,
// ConflictError when there is nothing to confirm.
std::vector<std::string> confirm_enrolment(Connection& db, const std::filesystem::path& data_dir,
                                           const std::string& user, const std::string& code, double now);
// True when `code` is a current one-time password not used before, or an unused
// recovery code (then spent). Records the use. False too when not enabled.
bool accept_second_factor(Connection& db, const std::filesystem::path& data_dir, const std::string& user,
                          const std::string& code, double now);
// Removes every second factor of `user` (all users when empty); the number of
// rows removed.
int remove_second_factor(Connection& db, const std::string& user);

// `Harbrook reset-2fa`: for someone with the machine who lost the
// authenticator. Removes every second factor from the control store at
// `database` and audits it ("重置两步验证", user "reset-2fa"); returns the names
// whose second factor was removed (confirmed or not).
std::vector<std::string> reset_second_factors(const std::filesystem::path& database, double now);

}  // namespace harbrook::console
