#include "core/password_hash.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace harbrook {
namespace {

// Known answers from RFC 7914, section 12 (the two cheap vectors).
TEST(ScryptKeyTest, MatchesPublishedVectors) {
  static const struct {
    const char* password;
    const char* salt;
    uint64_t n, r, p;
    const char* key_hex;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(scrypt_key(c.password, c.salt, c.n, c.r, c.p, 64)), c.key_hex) << c.password;
  }
}

TEST(PasswordHashTest, CreatedHashHasStoredFormAndVerifies) {
  const std::string hash = create_password_hash("correct horse");
  // scrypt:32768:8:1$<16 alphanumerics>$<128 lowercase hex>
  ASSERT_EQ(hash.rfind("scrypt:32768:8:1$", 0), 0u) << hash;
  const std::string rest = hash.substr(17);
  ASSERT_EQ(rest.size(), 16u + 1 + 128) << hash;
  for (char c : rest.substr(0, 16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << hash;
  EXPECT_EQ(rest[16], '$');
  for (char c : rest.substr(17)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << hash;

  EXPECT_TRUE(verify_password_hash(hash, "correct horse"));
  EXPECT_FALSE(verify_password_hash(hash, "correct horsf"));
  EXPECT_FALSE(verify_password_hash(hash, ""));
  // A fresh salt each time.
  EXPECT_NE(create_password_hash("correct horse"), hash);
}

// Verification takes N, r and p from the stored text, so hashes written with
// other (cheap) parameters still verify.
TEST(PasswordHashTest, VerifiesStoredParametersAndRefusesMalformedText) {
  const std::string key = hex_encode(scrypt_key("pw", "saltsaltsaltsalt", 16, 1, 1, 64));
  const std::string good = "scrypt:16:1:1$saltsaltsaltsalt$" + key;
  EXPECT_TRUE(verify_password_hash(good, "pw"));

  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const struct {
    std::string stored;
    bool ok;
  } cases[] = {
      {"scrypt:16:1:1$saltsaltsaltsalt$" + upper, true},
      {"scrypt:16:1:1$saltsaltsaltsalu$" + key, false},      // other salt
      {"scrypt:32:1:1$saltsaltsaltsalt$" + key, false},      // other N
      {"pbkdf2:16:1:1$saltsaltsaltsalt$" + key, false},      // other method
      {"scrypt:16:1$saltsaltsaltsalt$" + key, false},        // missing p
      {"scrypt:15:1:1$saltsaltsaltsalt$" + key, false},      // N not a power of two
      {"scrypt:16:1:1:$saltsaltsaltsalt$" + key, false},     // extra field
      {"scrypt:16:+1:1$saltsaltsaltsalt$" + key, false},     // signed number
      {"scrypt:16:1:1$$" + key, false},                      // empty salt
      {"scrypt:16:1:1$saltsaltsaltsalt$" + key + "0", false},  // odd hex
      {"scrypt:16:1:1$saltsaltsaltsalt$zz" + key.substr(2), false},
      {"scrypt:16:1:1$saltsaltsaltsalt$", false},
      {"scrypt:16:1:1$saltsaltsaltsalt$" + key + "$x", false},
      {"scrypt:1073741824:8:1$saltsaltsaltsalt$" + key, false},  // beyond our memory bound
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password_hash(c.stored, "pw"), c.ok) << c.stored;
}

}  // namespace
}  // namespace harbrook
