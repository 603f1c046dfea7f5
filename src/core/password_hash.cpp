/*
 * Creates and checks password hashes stored as text of the form scrypt:N:r:p$salt$hexkey. Creation
 * draws a salt, derives a key and joins the fields; verification splits them, checks each against
 * limits, derives a key with the stored parameters and compares. Both go through scrypt_key with
 * the salt's characters used as they are, without decoding.
 */
#include "core/password_hash.h"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "core/encoding.h"
#include "core/random.h"

namespace harbrook {
namespace {

// Letters and digits only, so a salt cannot contain the '$' or ':' that separate fields.
constexpr std::string_view kSaltAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Bounds on what a stored hash may ask of us. They are far above our own
// parameters; a row demanding more is treated as corrupt rather than allowed to
// pin gigabytes or minutes of CPU on every login attempt.
constexpr uint64_t kMaxN = uint64_t{1} << 20;
constexpr uint64_t kMaxR = 32;
constexpr uint64_t kMaxP = 16;
constexpr uint64_t kMaxMemory = uint64_t{256} << 20;
constexpr size_t kMaxKeyBytes = 128;

// Accepts plain digits only, without sign or space. A value above the 64-bit range makes
// from_chars report an error and gives false.
bool parse_decimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty pieces: "a$$b" gives "a", "" and "b", and empty text gives one empty piece, so
// callers can rely on the count. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes either letter case; "4a" becomes 4*16+10 = 74. On false, `out` may hold a partial result.
bool hex_decode(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string method_field(uint64_t n, uint64_t r, uint64_t p) {
  return "scrypt:" + std::to_string(n) + ":" + std::to_string(r) + ":" + std::to_string(p);
}

}  // namespace

std::string scrypt_key(std::string_view password, std::string_view salt, uint64_t n, uint64_t r, uint64_t p,
                       size_t length) {
  // OpenSSL counts the block buffer (128*r*p) and the table (128*r*(N+2)); its
  // default cap of 32 MiB is just below what N=32768, r=8 needs.
  const uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + (uint64_t{1} << 20);
  // The output length is the caller's choice, and the derived bytes are written straight into the
  // string.
  std::string key(length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, maxmem, reinterpret_cast<unsigned char*>(key.data()), length) != 1) {
    throw std::runtime_error("scrypt key derivation failed");
  }
  return key;
}

std::string create_password_hash(std::string_view password) {
  const std::string salt = random_text(kSaltChars, kSaltAlphabet);
  const std::string key = scrypt_key(password, salt, kScryptN, kScryptR, kScryptP, kScryptKeyBytes);
  return method_field(kScryptN, kScryptR, kScryptP) + "$" + salt + "$" + hex_encode(key);
}

bool verify_password_hash(std::string_view stored, std::string_view password) {
  const auto fields = split(stored, '$');
  if (fields.size() != 3) return false;
  const auto method = split(fields[0], ':');
  if (method.size() != 4 || method[0] != "scrypt") return false;
  uint64_t n = 0, r = 0, p = 0;
  if (!parse_decimal(method[1], n) || !parse_decimal(method[2], r) || !parse_decimal(method[3], p)) return false;
  // scrypt needs N to be a power of two: 32768 & 32767 is 0, while 24576 & 24575 is 16384 and is
  // refused.
  if (n < 2 || n > kMaxN || (n & (n - 1)) != 0) return false;
  if (r < 1 || r > kMaxR || p < 1 || p > kMaxP) return false;
  // Limits the combination, since N and r can each be in range yet too large together: with r=8, N
  // may reach 262144. The range checks come first so that this product cannot overflow.
  if (128 * r * n > kMaxMemory) return false;
  const std::string_view salt = fields[1];
  if (salt.empty()) return false;
  std::string expected;
  if (!hex_decode(fields[2], expected) || expected.empty() || expected.size() > kMaxKeyBytes) return false;
  std::string derived;
  try {
    // The stored key's length sets the derived length, so keys of other sizes up to kMaxKeyBytes
    // still verify.
    derived = scrypt_key(password, salt, n, r, p, expected.size());
  } catch (const std::runtime_error&) {
    // Parameters that OpenSSL refuses count as a failed match, not as an error for the caller.
    return false;
  }
  return constant_time_equal(derived, expected);
}

}  // namespace harbrook
