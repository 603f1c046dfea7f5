#pragma once
// The Windows data-protection service (DPAPI) for credentials at rest: bytes
// encrypted and decrypted with the current user's keys, without description,
// extra entropy or any user interface.
//
// On every other system the service does not exist: available() is false and
// both operations raise ConflictError "本机凭据加密存储不可用，请检查 Windows 用户身份",
// the same message a failing service gives on Windows.

#include <string>
#include <string_view>

namespace harbrook::data_protection {

inline constexpr const char* kUnavailableMessage = "本机凭据加密存储不可用，请检查 Windows 用户身份";

bool available();
std::string protect(std::string_view plaintext);
std::string unprotect(std::string_view protected_bytes);

}  // namespace harbrook::data_protection
