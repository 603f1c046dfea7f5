// The console page, static files and security headers.

#include <gtest/gtest.h>

#include <filesystem>

#include "console/console_fixture.h"
#include "core/version.h"

namespace harbrook::console::testing {
namespace {

constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

class PageTest : public ConsoleTest {
 protected:
  // A private static folder so the test can plant files and links.
  std::shared_ptr<App> app_with_static(ConsoleKind kind) {
    std::filesystem::path folder = dir_.path() / "code" / "static";
    std::filesystem::create_directories(folder / "sub");
    harbrook::testing::write_file(folder / "index.html",
                                  "<p>__APP_VERSION__|__LOGIN_ERROR__|__APP_VERSION__|__OPS_HINT__</p>");
    harbrook::testing::write_file(folder / "operations.html", "<p>__APP_VERSION__|__LOGIN_ERROR__|__OPS_HINT__</p>");
    harbrook::testing::write_file(folder / "app.js", "console.log(1);");
    harbrook::testing::write_file(folder / "sub" / "x.css", "p{}");
    harbrook::testing::write_file(dir_.path() / "code" / "secret.txt", "secret");
    if (!std::filesystem::is_symlink(folder / "link.txt")) {
      std::filesystem::create_symlink(dir_.path() / "code" / "secret.txt", folder / "link.txt");
    }
    return create_app(dir_.path(), kind, AppOptions{folder, [this] { return now_; }});
  }
};

TEST_F(PageTest, PlaceholdersAreFilled) {
  auto admin = app_with_static(ConsoleKind::kAdmin);
  InProcessClient client(*admin);
  std::string version = kReleaseId;
  static const struct {
    const char* target;
    const char* error;
  } cases[] = {
      {"/", ""},
      {"/?login_error=credentials", "账号或密码错误"},
      {"/?login_error=origin", "请求来源校验失败，请刷新登录页面后重试"},
      {"/?login_error=rate_limit", "登录失败次数过多，请 5 分钟后重试"},
      {"/?login_error=invalid", "登录请求无效，请重新输入"},
      {"/?login_error=server", "服务异常，请稍后重试"},
      {"/?login_error=%3Cscript%3E", ""},
  };
  for (const auto& c : cases) {
    Response response = client.get(c.target);
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_EQ(response.body, "<p>" + version + "|" + c.error + "|" + version + "|__OPS_HINT__</p>") << c.target;
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.header("Referrer-Policy"), "same-origin") << c.target;
  }
  auto ops = app_with_static(ConsoleKind::kOperator);
  InProcessClient operator_client(*ops);
  EXPECT_EQ(operator_client.get("/?login_error=credentials").body, "<p>" + version + "|账号或密码错误|</p>");
}

TEST_F(PageTest, CredentialsInTheQueryAreSentAway) {
  auto app = app_with_static(ConsoleKind::kAdmin);
  InProcessClient client(*app);
  for (const char* target : {"/?username=a", "/?Username=a&x=1", "/?x=1&PASSWORD=b", "/?passWord"}) {
    Response response = client.get(target);
    EXPECT_EQ(response.status, 303) << target;
    EXPECT_EQ(response.header("Location"), "/") << target;
    EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer") << target;
  }
}

TEST_F(PageTest, StaticFilesStayInsideTheirFolder) {
  auto app = app_with_static(ConsoleKind::kAdmin);
  InProcessClient client(*app);
  static const struct {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/static/app.js", 200, "text/javascript; charset=utf-8"},
      {"/static/sub/x.css", 200, "text/css; charset=utf-8"},
      {"/static/../secret.txt", 404, ""},
      {"/static/%2e%2e/secret.txt", 404, ""},
      {"/static/sub/../../secret.txt", 404, ""},
      {"/static/sub/%2E%2E/%2E%2E/secret.txt", 404, ""},
      {"/static/%2Fetc%2Fpasswd", 404, ""},
      {"/static//etc/passwd", 404, ""},
      {"/static/link.txt", 404, ""},
      {"/static/sub", 404, ""},
      {"/static/missing.js", 404, ""},
      {"/static/..%5Csecret.txt", 404, ""},
  };
  for (const auto& c : cases) {
    Response response = client.get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(response.header("Content-Type"), c.type) << c.target;
    }
    EXPECT_EQ(response.body.find("secret"), std::string::npos) << c.target;
  }
}

TEST_F(PageTest, EveryAnswerCarriesTheSecurityHeaders) {
  auto app = make_app();
  InProcessClient client(*app);
  for (const char* target : {"/", "/static/style.css", "/static/missing", "/api/session", "/nothing"}) {
    Response response = client.get(target);
    EXPECT_EQ(response.header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(response.header("Content-Security-Policy"), kCsp) << target;
    EXPECT_EQ(response.header("Referrer-Policy"), std::string(target) == "/" ? "same-origin" : "no-referrer")
        << target;
  }
}

// The shipped pages run under the CSP: no inline script, style or handler, and
// they carry the placeholders the server fills.
TEST_F(PageTest, ShippedPagesHaveNothingInline) {
  std::filesystem::path folder = source_static_dir();
  for (const char* page : {"index.html", "operations.html"}) {
    std::string html = harbrook::testing::read_file(folder / page);
    EXPECT_NE(html.find("__APP_VERSION__"), std::string::npos) << page;
    EXPECT_NE(html.find("__LOGIN_ERROR__"), std::string::npos) << page;
    EXPECT_EQ(html.find("<style"), std::string::npos) << page;
    EXPECT_EQ(html.find("style=\""), std::string::npos) << page;
    for (const char* handler : {"onclick", "onsubmit", "onload", "onchange", "javascript:"}) {
      EXPECT_EQ(html.find(handler), std::string::npos) << page << " " << handler;
    }
    size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
      size_t close = html.find('>', at);
      EXPECT_NE(html.substr(at, close - at).find("src=\"/static/"), std::string::npos) << page;
      EXPECT_EQ(html.compare(close + 1, 9, "</script>"), 0) << page;
      at = close;
    }
  }
  EXPECT_NE(harbrook::testing::read_file(folder / "operations.html").find("__OPS_HINT__"), std::string::npos);
}

}  // namespace
}  // namespace harbrook::console::testing
