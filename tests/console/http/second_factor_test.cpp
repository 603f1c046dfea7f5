// The administrator's second factor: the one-time password arithmetic against
// the published test vectors, then enrolment, login with a code or a recovery
// code in both consoles, and removal through the in-process client.

#include "console/http/second_factor.h"

#include <gtest/gtest.h>

#include "console/console_fixture.h"
#include "core/json.h"

namespace harbrook::console::testing {
namespace {

TEST(OneTimePasswordTest, MatchesTheRfc6238Sha1Vectors) {
  const std::string key = "12345678901234567890";
  static const struct {
    double time;
    const char* code;
  } vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& v : vectors) EXPECT_EQ(hotp(key, totp_step(v.time), 8), v.code) << v.time;
  EXPECT_EQ(hotp(key, totp_step(59)), "287082");  // six digits: the last six
}

TEST(OneTimePasswordTest, Base32FollowsRfc4648) {
  static const struct {
    const char* bytes;
    const char* text;
  } vectors[] = {{"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base32_encode(v.bytes), v.text);
    EXPECT_EQ(base32_decode(v.text), std::string(v.bytes));
  }
  EXPECT_EQ(base32_decode("mzxw 6ytb oi"), std::string("foobar"));
  EXPECT_EQ(base32_decode("MZXW1"), std::nullopt);
}

class SecondFactorTest : public ConsoleTest {
 protected:
  // The current code of a Base32 secret at the fixture's clock.
  std::string code_at(const std::string& secret, double offset = 0) {
    return hotp(*base32_decode(secret), totp_step(now_ + offset));
  }
  // A JSON login with a code; on success the client sends the CSRF token.
  Response login(InProcessClient& client, const std::string& code) {
    Response answer =
        client.post_json("/api/login", {{"username", kAdminName}, {"password", kAdminPassword}, {"code", code}});
    if (answer.status == 200) client.headers["X-CSRF-Token"] = parse_json(answer.body)["csrf"];
    return answer;
  }
  std::string error_of(const Response& response) { return parse_json(response.body).value("error", ""); }

  // Enrols the administrator; returns the secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> enrol(App& app) {
    InProcessClient client(app);
    EXPECT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
    Json setup = parse_json(client.post_json("/api/two-factor/setup", {{"password", kAdminPassword}}).body);
    const std::string secret = setup["secret"];
    Json confirmed = parse_json(client.post_json("/api/two-factor/confirm", {{"code", code_at(secret)}}).body);
    return {secret, confirmed["recovery_codes"].get<std::vector<std::string>>()};
  }
};

TEST_F(SecondFactorTest, EnrolmentShowsTheSecretOnceAndIsConfirmedByACode) {
  auto app = make_app();
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  EXPECT_EQ(parse_json(client.get("/api/two-factor").body),
            (Json{{"enabled", false}, {"pending", false}, {"recovery_left", 0}}));

  Response wrong_password = client.post_json("/api/two-factor/setup", {{"password", "not it"}});
  EXPECT_EQ(wrong_password.status, 400);
  EXPECT_EQ(error_of(wrong_password), "当前密码错误");

  Response setup = client.post_json("/api/two-factor/setup", {{"password", kAdminPassword}});
  ASSERT_EQ(setup.status, 200);
  Json answer = parse_json(setup.body);
  const std::string secret = answer["secret"];
  EXPECT_EQ(secret.size(), 32u);  // 160 bits
  EXPECT_EQ(answer["uri"], "otpauth://totp/Harbrook%3Aadmin?secret=" + secret +
                               "&issuer=Harbrook&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(answer["qr"].get<std::string>().rfind("data:image/svg+xml;base64,", 0), 0u);
  // The store keeps it sealed.
  const std::string stored = query_text(dir_.path(), "SELECT secret FROM second_factors");
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(parse_json(stored)["encoding"], "fernet");
  // Until confirmed a login needs no code.
  InProcessClient meanwhile(*app);
  EXPECT_EQ(meanwhile.login(kAdminName, kAdminPassword).status, 200);

  Response wrong_code = client.post_json("/api/two-factor/confirm", {{"code", "000000"}});
  EXPECT_EQ(wrong_code.status, 400);
  EXPECT_EQ(error_of(wrong_code), "动态验证码错误，请输入验证器当前显示的 6 位数字");
  // Clock drift of one step either way is accepted.
  Response confirmed = client.post_json("/api/two-factor/confirm", {{"code", code_at(secret, -30)}});
  ASSERT_EQ(confirmed.status, 200);
  Json codes = parse_json(confirmed.body)["recovery_codes"];
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(codes[0].get<std::string>().size(), 11u);  // xxxxx-xxxxx
  EXPECT_EQ(parse_json(client.get("/api/two-factor").body),
            (Json{{"enabled", true}, {"pending", false}, {"recovery_left", 10}}));
  EXPECT_EQ(client.post_json("/api/two-factor/setup", {{"password", kAdminPassword}}).status, 409);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM audit WHERE action = '启用两步验证'"), "1");
}

TEST_F(SecondFactorTest, LoginNeedsACurrentUnusedCodeOrARecoveryCode) {
  auto app = make_app();
  auto [secret, recovery] = enrol(*app);
  InProcessClient client(*app);

  Response missing = client.login(kAdminName, kAdminPassword);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(error_of(missing), "已启用两步验证，请输入验证器上的动态验证码或一个恢复码");
  // The enrolment's code was used in this step already.
  Response reused = login(client, code_at(secret));
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(error_of(reused), "动态验证码错误或已使用，请输入验证器当前显示的验证码");
  EXPECT_EQ(login(client, code_at(secret, 90)).status, 401);  // too far ahead
  // Wrong codes count as failed logins; a missing code does not.
  EXPECT_EQ(query_text(dir_.path(), "SELECT SUM(count) FROM attempts"), "2");

  now_ += 30;
  // A wrong password fails as before, whatever the code.
  EXPECT_EQ(error_of(client.post_json("/api/login", {{"username", kAdminName}, {"password", "wrong pass"},
                                                      {"code", code_at(secret)}})),
            "账号或密码错误");
  EXPECT_EQ(login(client, code_at(secret)).status, 200);
  InProcessClient again(*app);
  EXPECT_EQ(login(again, code_at(secret)).status, 401);  // once per step

  // Each recovery code once, in any case and with blanks.
  std::string typed = recovery[3];
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(login(again, " " + typed + " ").status, 200);
  InProcessClient third(*app);
  EXPECT_EQ(login(third, recovery[3]).status, 401);
  EXPECT_EQ(parse_json(again.get("/api/two-factor").body)["recovery_left"], 9);

  // The operator console's login needs the code too.
  auto operator_app = make_app(ConsoleKind::kOperator);
  InProcessClient operator_client(*operator_app);
  EXPECT_EQ(operator_client.login(kAdminName, kAdminPassword).status, 401);
  now_ += 30;
  EXPECT_EQ(login(operator_client, code_at(secret)).status, 200);
  // Form logins (no script) carry the code as a field.
  now_ += 30;
  InProcessClient form(*app);
  Response no_code = form.post_form("/api/login", {{"username", kAdminName}, {"password", kAdminPassword}});
  EXPECT_EQ(no_code.header("Location"), "/?login_error=code_required");
  Response with_code = form.post_form(
      "/api/login", {{"username", kAdminName}, {"password", kAdminPassword}, {"code", code_at(secret)}});
  EXPECT_EQ(with_code.header("Location"), "/");
}

TEST_F(SecondFactorTest, DisablingNeedsThePasswordAndACode) {
  auto app = make_app();
  auto [secret, recovery] = enrol(*app);
  now_ += 30;
  InProcessClient client(*app);
  ASSERT_EQ(login(client, code_at(secret)).status, 200);
  now_ += 30;
  Response no_password = client.post_json("/api/two-factor/disable", {{"password", "nope"}, {"code", code_at(secret)}});
  EXPECT_EQ(no_password.status, 400);
  EXPECT_EQ(error_of(no_password), "当前密码错误");
  Response no_code = client.post_json("/api/two-factor/disable", {{"password", kAdminPassword}, {"code", "123"}});
  EXPECT_EQ(no_code.status, 400);
  EXPECT_EQ(error_of(no_code), "动态验证码错误或已使用，请输入验证器当前显示的验证码");
  Response done =
      client.post_json("/api/two-factor/disable", {{"password", kAdminPassword}, {"code", code_at(secret)}});
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(parse_json(done.body)["enabled"], false);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM second_factors"), "0");
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM audit WHERE action = '停用两步验证'"), "1");
  InProcessClient plain(*app);
  EXPECT_EQ(plain.login(kAdminName, kAdminPassword).status, 200);
}

}  // namespace
}  // namespace harbrook::console::testing
