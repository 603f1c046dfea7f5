#pragma once
// Account identity binding: no two workers of one installation may trade the
// same exchange account in the same mode, even through different API keys.
//
// The registry `runtime/account-identities.json` in the installation's data
// directory maps each local trading-account id (`default` or 32 lowercase hex
// characters) to the fingerprint of the exchange identity its worker last
// bound: lowercase hex SHA-256 of "<mode>:<uid>". It is written atomically under
// `runtime/account-identities.lock` (never waits: BusyError). Entries are never
// removed; whether another account's claim is live is decided only by that
// account's worker lock at the moment of binding.
//
// bind_identity raises ConflictError with the user-facing reason when the
// binding is refused; the registry is written only when it succeeds.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace harbrook {

std::string identity_fingerprint(std::string_view mode, std::string_view uid);

// The installation's data directory: HARBROOK_APP_DATA_DIR when set, else
// derived from the process's account root (its grandparent for a root
// `accounts/<id>`, the root itself otherwise).
std::filesystem::path installation_data_dir();

// Binds `account_id`'s worker in `mode` to the exchange account `uid` (the
// `uid` of the account configuration; null or absent when the exchange sent
// none). REQUIRES: the calling worker already holds its own worker.lock.
void bind_identity(const std::filesystem::path& data_dir, const std::string& account_id, std::string_view mode,
                   const Json& uid);
void bind_identity(const std::string& account_id, std::string_view mode, const Json& uid);

}  // namespace harbrook
