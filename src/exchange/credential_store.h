#pragma once
// The credential store: the OKX API credentials of an account root's two modes
// (`live`, `demo`), encrypted at rest, with the exchange region of each mode.
//
// Files, all in <root>/runtime/:
//   credentials.json  {"live"|"demo": {encoding, data, region, revision}}; `data`
//                     is a Fernet token (encoding `fernet`) or base64 of a DPAPI
//                     blob (`dpapi`, Windows) of the JSON text of the three
//                     values. No value is ever written in the clear.
//   credentials.key   the 44-character Fernet key, 0600, owned by the service
//                     user, created by the first save and never rewritten.
//   credentials.lock  held around every save (never waits: BusyError).
//
// A mode without a record falls back, outside managed account roots (below
// `accounts/` or marked by `.account.json`), to the legacy OKX_* names of the
// root's `.env` file and then of the process environment.
//
// Errors: ValidationError for bad input (mode, region, field text, missing or
// no fields); ConflictError for a stale revision and every storage failure
// (missing or exposed key, undecryptable data, unknown encoding). Messages never
// contain a credential value. Reads take no lock; a failed save leaves
// credentials.json as it was.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace harbrook {

inline constexpr const char* kModeInvalidMessage = "交易环境无效";

// The three values of one mode; empty text means "not set". Never log these.
struct Credentials {
  std::string api_key;
  std::string secret_key;
  std::string passphrase;

  bool complete() const { return !api_key.empty() && !secret_key.empty() && !passphrase.empty(); }
  bool operator==(const Credentials&) const = default;
};

// REQUIRES nothing; raises ValidationError "交易环境无效" unless mode is live/demo.
void check_mode(std::string_view mode);

Credentials get_credentials(const std::filesystem::path& root, std::string_view mode = "live");

// The stored region of the mode (`global` without a record); ConflictError
// "API 地区配置无效" when the stored one is not global, eea or us.
std::string credential_region(const std::filesystem::path& root, std::string_view mode = "live");

// The REST base address of the mode's region, for every exchange client.
std::string api_domain(const std::filesystem::path& root, std::string_view mode = "live");

// {"live": {...}, "demo": {...}} with configured, region, api_key_masked,
// fields, revision and storage per mode. Raises what get_credentials raises.
Json credential_status(const std::filesystem::path& root);

// Saves the request {revision, region?, api_key?, secret_key?, passphrase?} for
// the mode and returns the names of the fields taken, in the order region,
// api_key, secret_key, passphrase.
std::vector<std::string> save_credentials(const std::filesystem::path& root, std::string_view mode,
                                          const Json& request);

// Masked form of an API key for display: "" for an empty key, four bullets
// followed by the last four characters for keys longer than eight characters,
// the four bullets alone otherwise.
std::string mask_api_key(std::string_view api_key);

// Other secrets of the console (alert channel tokens) sealed the same way as
// credentials and under the same key of `root`: {encoding, data}. open_secret
// raises the credential store's ConflictErrors for a missing or exposed key
// and for data the key does not open; messages never contain the secret.
Json seal_secret(const std::filesystem::path& root, std::string_view plaintext);
std::string open_secret(const std::filesystem::path& root, const Json& sealed);

}  // namespace harbrook
