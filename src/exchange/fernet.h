#pragma once
// Fernet tokens (version 0x80): authenticated symmetric encryption of a byte
// string under a 32-byte key written as 44 characters of URL-safe Base64.
//
// The first 16 key bytes sign (HMAC-SHA256 over version, timestamp, IV and
// ciphertext), the last 16 encrypt (AES-128-CBC, PKCS#7 padding). Tokens are
// URL-safe Base64 with padding, interoperable with every implementation of the
// published format. Decryption applies no age limit; the token's timestamp is
// carried but not checked.
//
// Key material is wiped from memory when a FernetKey is destroyed. Thread-safe:
// a FernetKey is immutable after construction.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook {

class FernetKey {
 public:
  // nullopt unless `text` is URL-safe Base64 of exactly 32 bytes.
  static std::optional<FernetKey> parse(std::string_view text);
  // A fresh random key, as its 44-character text.
  static std::string generate_text();

  FernetKey(const FernetKey& other) = default;
  FernetKey& operator=(const FernetKey& other) = default;
  ~FernetKey();

  // A token for `plaintext` stamped with the current time and a random IV.
  std::string encrypt(std::string_view plaintext) const;
  // Deterministic form for known-answer tests: given time (epoch seconds) and IV.
  std::string encrypt_at(std::string_view plaintext, uint64_t unix_time,
                         const std::array<unsigned char, 16>& iv) const;
  // The plaintext, or nullopt when the token is malformed, carries another
  // version, or fails authentication (wrong key, altered bytes). The HMAC is
  // compared in constant time before anything is decrypted.
  std::optional<std::string> decrypt(std::string_view token) const;

 private:
  FernetKey() = default;
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

}  // namespace harbrook
