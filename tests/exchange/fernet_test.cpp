#include "exchange/fernet.h"

#include <gtest/gtest.h>

#include <numeric>

namespace harbrook {
namespace {

// Known answers of the published Fernet acceptance tests.
constexpr const char* kSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr uint64_t kNow = 499162800;  // 1985-10-26T01:20:00-07:00

std::array<unsigned char, 16> counting_iv() {
  std::array<unsigned char, 16> iv{};
  std::iota(iv.begin(), iv.end(), 0);
  return iv;
}

TEST(FernetTest, GeneratesPublishedToken) {
  auto key = FernetKey::parse(kSecret);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->encrypt_at("hello", kNow, counting_iv()), kToken);
}

TEST(FernetTest, VerifiesPublishedToken) {
  auto key = FernetKey::parse(kSecret);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->decrypt(kToken), std::optional<std::string>("hello"));
}

TEST(FernetTest, RefusesPublishedInvalidTokens) {
  static const struct {
    const char* desc;
    const char* token;
  } cases[] = {
      {"incorrect mac",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUFBQUFBQQ=="},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA=="},
      {"invalid base64",
       "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p1YsUD2Q=="},
      {"payload size not multiple of block size",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_v7mrfyudzUm"},
      {"payload padding error",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbkuKNqOhw=="},
      {"empty", ""},
  };
  auto key = FernetKey::parse(kSecret);
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) EXPECT_FALSE(key->decrypt(c.token).has_value()) << c.desc;
}

TEST(FernetTest, RoundTripsUnderFreshKeyOnly) {
  std::string text = FernetKey::generate_text();
  EXPECT_EQ(text.size(), 44u);
  auto key = FernetKey::parse(text);
  auto other = FernetKey::parse(FernetKey::generate_text());
  ASSERT_TRUE(key && other);
  const std::string plaintext = "{\"api_key\": \"ключ\", \"passphrase\": \"\"}";
  std::string token = key->encrypt(plaintext);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);  // URL-safe alphabet only
  EXPECT_EQ(key->decrypt(token), std::optional<std::string>(plaintext));
  EXPECT_FALSE(other->decrypt(token).has_value());
  EXPECT_NE(key->encrypt(plaintext), token);  // fresh IV each time
}

TEST(FernetTest, ParsesOnlyThirtyTwoByteKeys) {
  static const char* const cases[] = {
      "",
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",    // padding missing: not the 44-character form
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4=",      // 31 bytes
      "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",    // standard alphabet
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=\n",  // trailing line feed
  };
  for (const char* text : cases) EXPECT_FALSE(FernetKey::parse(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace harbrook
