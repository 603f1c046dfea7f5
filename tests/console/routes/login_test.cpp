// Login, logout, session information and password change through the
// in-process client.

#include <gtest/gtest.h>

#include <cstdlib>

#include "console/console_fixture.h"
#include "core/json.h"
#include "core/version.h"

namespace harbrook::console::testing {
namespace {

class LoginTest : public ConsoleTest {
 protected:
  void TearDown() override { ::unsetenv("COOKIE_SECURE"); }
  Json json_of(const Response& response) { return parse_json(response.body); }
};

TEST_F(LoginTest, JsonLoginSetsTheSessionCookieAndAnswersTheCsrfToken) {
  auto app = make_app();
  InProcessClient client(*app);
  Response response = client.post_json("/api/login", {{"username", kAdminName}, {"password", kAdminPassword}});
  ASSERT_EQ(response.status, 200);
  Json body = json_of(response);
  EXPECT_EQ(body["user"], kAdminName);
  EXPECT_EQ(body["csrf"].get<std::string>().size(), 43u);
  std::string cookie = response.header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("orvo_session=" + client.cookie("orvo_session") + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("Max-Age=28800"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure;"), std::string::npos);
  EXPECT_FALSE(cookie.ends_with("Secure"));

  // The store keeps the digest, never the cookie value.
  std::string stored = query_text(dir_.path(), "SELECT token FROM sessions");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_NE(stored, client.cookie("orvo_session"));
  EXPECT_EQ(query_text(dir_.path(), "SELECT action || '|' || user || '|' || account_id || '|' || detail FROM audit"),
            "登录|admin|default|{}");
}

TEST_F(LoginTest, RememberAndSecureCookie) {
  ::setenv("COOKIE_SECURE", "TRUE", 1);
  auto app = make_app();
  InProcessClient client(*app);
  Response response =
      client.post_json("/api/login", {{"username", kAdminName}, {"password", kAdminPassword}, {"remember", true}});
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.header("Set-Cookie").find("Max-Age=604800"), std::string::npos);
  // The session and the device cookie alike.
  int cookies = 0;
  for (const auto& [name, value] : response.headers) {
    if (name != "Set-Cookie") continue;
    ++cookies;
    EXPECT_TRUE(value.ends_with("; Secure")) << value;
  }
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(query_text(dir_.path(), "SELECT expires - " + std::to_string(now_) + " FROM sessions"), "604800.0");
}

TEST_F(LoginTest, RefusedLogins) {
  auto app = make_app();
  static const struct {
    const char* name;
    Json body;
    int status;
    const char* error;
    bool counted;
  } cases[] = {
      {"wrong password", {{"username", "admin"}, {"password", "wrong password"}}, 401, "账号或密码错误", true},
      {"unknown user", {{"username", "root"}, {"password", kAdminPassword}}, 401, "账号或密码错误", true},
      {"name is case-sensitive", {{"username", "Admin"}, {"password", kAdminPassword}}, 401, "账号或密码错误", true},
      {"no fields", Json::object(), 401, "账号或密码错误", true},
      {"password not text", {{"username", "admin"}, {"password", 12345678}}, 401, "账号或密码错误", false},
      {"257-character password", {{"username", "admin"}, {"password", std::string(257, 'a')}}, 401, "账号或密码错误",
       false},
      {"remember not boolean", {{"username", "admin"}, {"password", kAdminPassword}, {"remember", "on"}}, 400,
       "保持登录选项无效", false},
  };
  for (const auto& c : cases) {
    exec_sql(dir_.path(), "DELETE FROM attempts");
    InProcessClient client(*app);
    Response response = client.post_json("/api/login", c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(json_of(response)["error"], c.error) << c.name;
    EXPECT_EQ(query_text(dir_.path(), "SELECT SUM(count) FROM attempts"), c.counted ? "1" : "") << c.name;
    EXPECT_TRUE(client.cookie("orvo_session").empty()) << c.name;
  }
}

TEST_F(LoginTest, FiveFailuresWithinTheWindowBlockEvenTheRightPassword) {
  auto app = make_app();
  // Clients without a device cookie share one counter per name, whatever
  // their address.
  InProcessClient client(*app, "10.0.0.7");
  InProcessClient other(*app, "10.0.0.8");
  const double start = now_;
  for (int i = 0; i < 5; ++i) {
    now_ = start + i * 10;
    EXPECT_EQ(client.login(kAdminName, "bad password").status, 401) << i;
  }
  EXPECT_EQ(query_text(dir_.path(), "SELECT ip || '|' || count FROM attempts"), "name:admin|5");
  now_ = start + 299;
  Response blocked = client.login(kAdminName, kAdminPassword);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(json_of(blocked)["error"], "登录失败次数过多，请 5 分钟后重试");
  EXPECT_EQ(other.login(kAdminName, kAdminPassword).status, 429);
  // Other names are not affected.
  EXPECT_EQ(other.login("root", "bad password").status, 401);

  // 300 seconds after the first failure the next failure opens a new window.
  now_ = start + 300;
  EXPECT_EQ(client.login(kAdminName, "bad password").status, 401);
  EXPECT_EQ(query_text(dir_.path(), "SELECT count || '|' || since FROM attempts WHERE ip = 'name:admin'"),
            "1|" + std::to_string(now_).substr(0, 10) + ".0");
  EXPECT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM attempts WHERE ip = 'name:admin'"), "0");
}

// A browser that has logged in keeps a signed device cookie: guesses from
// everyone else lock the name for clients without one, never for it, and its
// own failures count against that device alone.
TEST_F(LoginTest, DeviceCookieKeepsTheAdministratorsBrowserIn) {
  auto app = make_app();
  InProcessClient administrator(*app, "127.0.0.1");
  Response first = administrator.login(kAdminName, kAdminPassword);
  ASSERT_EQ(first.status, 200);
  std::string device_header;
  for (const auto& [name, value] : first.headers) {
    if (name == "Set-Cookie" && value.rfind("orvo_device=", 0) == 0) device_header = value;
  }
  EXPECT_NE(device_header.find("; Path=/api/login; HttpOnly; SameSite=Strict"), std::string::npos) << device_header;
  const std::string device = administrator.cookie("orvo_device");
  ASSERT_FALSE(device.empty());

  InProcessClient intruder(*app, "127.0.0.1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(intruder.login(kAdminName, "guess " + std::to_string(i)).status, 401);
  EXPECT_EQ(intruder.login(kAdminName, kAdminPassword).status, 429);
  // Neither a forged cookie nor one signed for another name passes as a device.
  InProcessClient forger(*app, "127.0.0.1");
  forger.set_cookie("orvo_device", device.substr(0, device.find('.')) + ".AAAA");
  EXPECT_EQ(forger.login(kAdminName, kAdminPassword).status, 429);
  InProcessClient other_name(*app, "127.0.0.1");
  ASSERT_EQ(other_name.login("root", "guess").status, 401);
  other_name.set_cookie("orvo_device", device);
  EXPECT_EQ(other_name.login("root", "guess").status, 401);
  EXPECT_EQ(query_text(dir_.path(), "SELECT count FROM attempts WHERE ip = 'name:root'"), "2");

  administrator.clear_cookies();
  administrator.set_cookie("orvo_device", device);
  EXPECT_EQ(administrator.login(kAdminName, kAdminPassword).status, 200);

  // The device's own failures lock that device only.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(administrator.login(kAdminName, "typo " + std::to_string(i)).status, 401);
  EXPECT_EQ(administrator.login(kAdminName, kAdminPassword).status, 429);
  InProcessClient second_browser(*app, "127.0.0.1");
  // Each login hands out a fresh device cookie; the same device, another tab:
  second_browser.set_cookie("orvo_device", administrator.cookie("orvo_device"));
  EXPECT_EQ(second_browser.login(kAdminName, kAdminPassword).status, 429);
}

// A flood of failures writes one audit row per name and window, counting them.
TEST_F(LoginTest, FailedLoginsAreAuditedOncePerNameAndWindow) {
  auto app = make_app();
  InProcessClient intruder(*app, "127.0.0.1");
  const double start = now_;
  for (int i = 0; i < 7; ++i) intruder.login("root", "guess " + std::to_string(i));
  for (int i = 0; i < 2; ++i) intruder.login(kAdminName, "guess " + std::to_string(i));
  now_ = start + 301;
  intruder.login("root", "guess again");
  EXPECT_EQ(query_text(dir_.path(), "SELECT group_concat((at - " + std::to_string(start) + ") || '|' || detail, ';') FROM "
                                    "(SELECT at, detail FROM audit WHERE action = '登录失败' ORDER BY id)"),
            R"(0.0|{"username": "root", "address": "127.0.0.1", "count": 5};)"
            R"(0.0|{"username": "admin", "address": "127.0.0.1", "count": 2};)"
            R"(301.0|{"username": "root", "address": "127.0.0.1", "count": 1})");
  // Refusals past the limit (429) guess nothing and are not counted; never a password.
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM audit WHERE detail LIKE '%guess%'"), "0");
}

TEST_F(LoginTest, FailedLoginAuditKeepsTheNameReadable) {
  auto app = make_app();
  InProcessClient client(*app);
  std::string name = std::string("ab\xff") + std::string(100, 'x');
  Response response = client.post_form("/api/login", {{"username", name}, {"password", "wrong password"}});
  EXPECT_EQ(response.header("Location"), "/?login_error=credentials");
  const Json detail = parse_json(query_text(dir_.path(), "SELECT detail FROM audit WHERE action = '登录失败'"));
  EXPECT_EQ(detail["username"], "ab\xEF\xBF\xBD" + std::string(61, 'x'));
  EXPECT_EQ(detail["address"], "local");
}

TEST_F(LoginTest, FormLoginRedirects) {
  auto app = make_app();
  static const struct {
    const char* name;
    Fields fields;
    HeaderMap headers;
    const char* location;
  } cases[] = {
      {"wrong password", {{"username", "admin"}, {"password", "nope nope"}}, {}, "/?login_error=credentials"},
      {"foreign origin", {{"username", "admin"}, {"password", kAdminPassword}}, {{"Origin", "http://evil.test"}},
       "/?login_error=origin"},
      {"too long", {{"username", "admin"}, {"password", std::string(300, 'x')}}, {}, "/?login_error=credentials"},
      {"success", {{"username", "admin"}, {"password", kAdminPassword}, {"remember", "on"}}, {}, "/"},
  };
  for (const auto& c : cases) {
    InProcessClient client(*app);
    Response response = client.post_form("/api/login", c.fields, c.headers);
    EXPECT_EQ(response.status, 303) << c.name;
    EXPECT_EQ(response.header("Location"), c.location) << c.name;
    EXPECT_EQ(response.header("Content-Security-Policy").empty(), false) << c.name;
  }
  InProcessClient client(*app);
  Response big = client.send("POST", "/api/login", std::string(kDefaultBodyLimit + 10, 'a'),
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(big.status, 303);
  EXPECT_EQ(big.header("Location"), "/?login_error=invalid");

  for (int i = 0; i < 5; ++i) client.post_form("/api/login", {{"username", "admin"}, {"password", "x"}});
  Response limited = client.post_form("/api/login", {{"username", "admin"}, {"password", kAdminPassword}});
  EXPECT_EQ(limited.header("Location"), "/?login_error=rate_limit");
}

TEST_F(LoginTest, FormLoginRememberSetsTheLongLifetime) {
  auto app = make_app();
  InProcessClient client(*app);
  Response response =
      client.post_form("/api/login", {{"username", "admin"}, {"password", kAdminPassword}, {"remember", "on"}});
  ASSERT_EQ(response.status, 303);
  EXPECT_NE(response.header("Set-Cookie").find("Max-Age=604800"), std::string::npos);
  EXPECT_EQ(client.get("/api/session").status, 200);
}

TEST_F(LoginTest, LoginReplacesThePreviousSessionAndPurgesExpiredOnes) {
  auto app = make_app();
  InProcessClient stale(*app);
  ASSERT_EQ(stale.login(kAdminName, kAdminPassword).status, 200);
  now_ += 30000;  // past the 8-hour lifetime
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM sessions"), "1");
  std::string first = client.cookie("orvo_session");
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  EXPECT_NE(client.cookie("orvo_session"), first);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(LoginTest, SessionInformationOfBothKinds) {
  auto admin = make_app(ConsoleKind::kAdmin);
  InProcessClient client(*admin);
  Response login = client.login(kAdminName, kAdminPassword);
  ASSERT_EQ(login.status, 200);
  Json session = json_of(client.get("/api/session"));
  EXPECT_EQ(session["user"], kAdminName);
  EXPECT_EQ(session["csrf"], json_of(login)["csrf"]);
  EXPECT_TRUE(session["fields"].is_array());
  EXPECT_FALSE(session["fields"].empty());
  EXPECT_EQ(session["symbol_defaults"]["rollover_on_tp"], true);
  EXPECT_EQ(session["primary_account_id"], "default");
  EXPECT_EQ(session["version"], kReleaseId);
  ASSERT_EQ(session["strategy_templates"].size(), 2u);
  EXPECT_EQ(session["strategy_templates"][0]["id"], "crypto");
  EXPECT_EQ(session["strategy_templates"][1]["id"], "tradfi");
  EXPECT_FALSE(session.contains("console"));

  auto ops = make_app(ConsoleKind::kOperator);
  InProcessClient operator_client(*ops);
  ASSERT_EQ(operator_client.login(kAdminName, kAdminPassword).status, 200);
  Json ops_session = json_of(operator_client.get("/api/session"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : ops_session.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "csrf", "primary_account_id", "version", "console"}));
  EXPECT_EQ(ops_session["console"], "operator");
  EXPECT_EQ(query_text(dir_.path(), "SELECT action FROM audit ORDER BY id DESC"), "运维：登录");
}

TEST_F(LoginTest, LogoutEndsTheSessionAndClearsTheCookie) {
  auto app = make_app();
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  std::string cookie = client.cookie("orvo_session");
  Response response = client.post_json("/api/logout", Json::object());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(json_of(response), (Json{{"ok", true}}));
  EXPECT_NE(response.header("Set-Cookie").find("orvo_session=;"), std::string::npos);
  EXPECT_NE(response.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(client.cookie("orvo_session").empty());
  client.set_cookie("orvo_session", cookie);
  EXPECT_EQ(client.get("/api/session").status, 401);
}

TEST_F(LoginTest, PasswordChangeEndsEverySessionOfTheUser) {
  auto app = make_app();
  InProcessClient first(*app);
  InProcessClient second(*app);
  ASSERT_EQ(first.login(kAdminName, kAdminPassword).status, 200);
  ASSERT_EQ(second.login(kAdminName, kAdminPassword).status, 200);

  static const struct {
    Json body;
    int status;
    const char* error;
  } refused[] = {
      {{{"old", kAdminPassword}, {"new", "short"}}, 400, "新密码应为 8 至 128 个字符"},
      {{{"old", kAdminPassword}, {"new", std::string(129, 'a')}}, 400, "新密码应为 8 至 128 个字符"},
      {{{"new", "long enough 1"}}, 400, "新密码应为 8 至 128 个字符"},
      {{{"old", "not the password"}, {"new", "long enough 1"}}, 400, "当前密码错误"},
  };
  for (const auto& c : refused) {
    Response response = first.post_json("/api/password", c.body);
    EXPECT_EQ(response.status, c.status) << c.body.dump();
    EXPECT_EQ(json_of(response)["error"], c.error) << c.body.dump();
  }

  Response changed = first.post_json("/api/password", {{"old", kAdminPassword}, {"new", "new password 2"}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("Set-Cookie").find("orvo_session=;"), std::string::npos);
  EXPECT_EQ(first.get("/api/session").status, 401);
  EXPECT_EQ(second.get("/api/session").status, 401);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM sessions"), "0");
  std::string stored = query_text(dir_.path(), "SELECT password FROM users");
  EXPECT_EQ(stored.rfind("scrypt:32768:8:1$", 0), 0u);
  EXPECT_EQ(query_text(dir_.path(), "SELECT action FROM audit ORDER BY id DESC"), "修改密码");

  InProcessClient again(*app);
  EXPECT_EQ(again.login(kAdminName, kAdminPassword).status, 401);
  EXPECT_EQ(again.login(kAdminName, "new password 2").status, 200);
}

TEST_F(LoginTest, PasswordChangeAttemptsAreLimitedLikeLogins) {
  auto app = make_app();
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  const Json wrong{{"old", "not the password"}, {"new", "new password 2"}};
  const Json right{{"old", kAdminPassword}, {"new", "new password 2"}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.post_json("/api/password", wrong).status, 400) << i;
  Response limited = client.post_json("/api/password", right);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json_of(limited)["error"], "密码错误次数过多，请 5 分钟后重试");
  // The same budget as logins under that name.
  InProcessClient login(*app);
  EXPECT_EQ(login.login(kAdminName, kAdminPassword).status, 429);

  now_ += 300;
  EXPECT_EQ(client.post_json("/api/password", right).status, 200);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM attempts"), "0");
}

}  // namespace
}  // namespace harbrook::console::testing
