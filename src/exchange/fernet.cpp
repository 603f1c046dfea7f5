#include "exchange/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/encoding.h"
#include "core/random.h"

namespace harbrook {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeaderSize = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t kMacSize = 32;
constexpr size_t kBlockSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::array<unsigned char, kMacSize> hmac_sha256(const std::array<unsigned char, 16>& key, std::string_view data) {
  std::array<unsigned char, kMacSize> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length) ||
      length != kMacSize) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return mac;
}

// AES-128-CBC with PKCS#7 padding. Encryption failures are programming or
// library faults (exceptions); decryption failures are bad input (nullopt).
std::optional<std::string> aes_cbc(bool encrypt, const std::array<unsigned char, 16>& key,
                                   const unsigned char* iv, std::string_view input) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cipher context unavailable");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES-128-CBC unavailable");
  }
  std::string out(input.size() + kBlockSize, '\0');
  int written = 0;
  int tail = 0;
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dest, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dest + written, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    if (encrypt) throw std::runtime_error("AES-128-CBC encryption failed");
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(written + tail));
  return out;
}

}  // namespace

FernetKey::~FernetKey() {
  OPENSSL_cleanse(signing_.data(), signing_.size());
  OPENSSL_cleanse(encryption_.data(), encryption_.size());
}

std::optional<FernetKey> FernetKey::parse(std::string_view text) {
  std::optional<std::string> raw = base64url_decode(text);
  if (!raw || raw->size() != 32 || text.size() != 44) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return std::nullopt;
  }
  FernetKey key;
  std::copy(raw->begin(), raw->begin() + 16, key.signing_.begin());
  std::copy(raw->begin() + 16, raw->end(), key.encryption_.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

std::string FernetKey::generate_text() {
  std::string raw = random_bytes(32);
  std::string text = base64url_encode(raw, true);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string FernetKey::encrypt(std::string_view plaintext) const {
  std::array<unsigned char, 16> iv{};
  std::string random = random_bytes(iv.size());
  std::copy(random.begin(), random.end(), iv.begin());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return encrypt_at(plaintext, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
                    iv);
}

std::string FernetKey::encrypt_at(std::string_view plaintext, uint64_t unix_time,
                                  const std::array<unsigned char, 16>& iv) const {
  std::string body;
  body.reserve(kHeaderSize + plaintext.size() + kBlockSize + kMacSize);
  body.push_back(static_cast<char>(kVersion));
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((unix_time >> shift) & 0xff));
  body.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  body += *aes_cbc(true, encryption_, iv.data(), plaintext);
  auto mac = hmac_sha256(signing_, body);
  body.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64url_encode(body, true);
}

std::optional<std::string> FernetKey::decrypt(std::string_view token) const {
  std::optional<std::string> raw = base64url_decode(token);
  if (!raw || raw->size() < kHeaderSize + kBlockSize + kMacSize) return std::nullopt;
  if (static_cast<unsigned char>((*raw)[0]) != kVersion) return std::nullopt;
  const size_t signed_size = raw->size() - kMacSize;
  if ((signed_size - kHeaderSize) % kBlockSize != 0) return std::nullopt;
  auto expected = hmac_sha256(signing_, std::string_view(*raw).substr(0, signed_size));
  std::string_view given = std::string_view(*raw).substr(signed_size);
  if (!constant_time_equal(given, std::string_view(reinterpret_cast<const char*>(expected.data()), kMacSize))) {
    return std::nullopt;
  }
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data()) + 9;
  return aes_cbc(false, encryption_, iv, std::string_view(*raw).substr(kHeaderSize, signed_size - kHeaderSize));
}

}  // namespace harbrook
