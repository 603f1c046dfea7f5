#pragma once
// Administrator password hashes.
//
// The stored text has three fields joined by '$':
//   scrypt:<N>:<r>:<p>$<salt>$<hex key>
// where the salt is 16 characters from A-Z, a-z, 0-9 and the key is the 64-byte
// scrypt (RFC 7914) key of the UTF-8 password with the salt text's bytes as
// salt. New hashes always use N=32768, r=8, p=1 (about 100 ms and 32 MiB).
//
// verify_password_hash reads N, r and p from the stored text, derives the key
// again and compares in constant time. Anything malformed, or parameters beyond
// the memory and work this process is willing to spend, verifies as false:
// a corrupt row never lets anyone in and never raises into a login path.
//
// Thread-safe: no shared state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harbrook {

inline constexpr uint64_t kScryptN = 32768;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 1;
inline constexpr size_t kScryptKeyBytes = 64;
inline constexpr size_t kSaltChars = 16;

// A fresh hash text of `password` with a random salt.
std::string create_password_hash(std::string_view password);

// True exactly when `password` matches `stored`.
bool verify_password_hash(std::string_view stored, std::string_view password);

// The raw scrypt key (`length` bytes). Throws std::runtime_error when OpenSSL
// refuses the parameters.
std::string scrypt_key(std::string_view password, std::string_view salt, uint64_t n, uint64_t r, uint64_t p,
                       size_t length);

}  // namespace harbrook
