// The socket transport: the same answers as in-process, the transport's own
// refusals (413) with the security headers, and the peer address for login
// attempts.

#include "console/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "console/console_fixture.h"

namespace harbrook::console::testing {
namespace {

class HttpServerTest : public ConsoleTest {
 protected:
  void start(ConsoleKind kind = ConsoleKind::kAdmin, const std::string& host = "127.0.0.1") {
    app_ = make_app(kind);
    server_ = std::make_unique<HttpServer>(*app_);
    host_ = host;
    port_ = server_->bind(host, 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Client client() { return httplib::Client(host_, port_); }

  std::shared_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
};

TEST_F(HttpServerTest, OversizedBodyIsRefusedByTheTransport) {
  start();
  auto cli = client();
  std::string body(kDefaultBodyLimit + 1, 'x');
  auto result = cli.Post("/api/logout", body, "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(result->body.find("error"), std::string::npos);

  auto form = cli.Post("/api/login", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 303);
  EXPECT_EQ(form->get_header_value("Location"), "/?login_error=invalid");
}

TEST_F(HttpServerTest, LoginSessionAndLogoutOverTheSocket) {
  start();
  auto cli = client();
  auto login = cli.Post("/api/login", "username=admin&password=" + url_encode(kAdminPassword),
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  EXPECT_EQ(login->get_header_value("Location"), "/");
  std::string cookie = login->get_header_value("Set-Cookie");
  std::string pair = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(pair.rfind("orvo_session=", 0), 0u);

  auto session = cli.Get("/api/session", {{"Cookie", pair}});
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200);
  std::string csrf = parse_json(session->body)["csrf"];

  auto refused = cli.Post("/api/logout", {{"Cookie", pair}}, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto logout = cli.Post("/api/logout", {{"Cookie", pair}, {"X-CSRF-Token", csrf}}, "{}", "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200);
  EXPECT_EQ(cli.Get("/api/session", {{"Cookie", pair}})->status, 401);
}

TEST_F(HttpServerTest, FailedLoginsKnowThePeerAddress) {
  start();
  auto cli = client();
  auto result = cli.Post("/api/login", R"({"username":"admin","password":"wrong pass"})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
  // A loopback peer is counted under the name it offered.
  EXPECT_EQ(query_text(dir_.path(), "SELECT ip || '|' || count FROM attempts"), "loopback:admin|1");
  EXPECT_EQ(query_text(dir_.path(), "SELECT detail FROM audit WHERE action = '登录失败'"),
            R"({"username": "admin", "address": "127.0.0.1"})");
}

TEST_F(HttpServerTest, AnswersOnlyTheHostNamesItKnows) {
  // The listening address joins the default names.
  start(ConsoleKind::kAdmin, "127.0.0.2");
  auto cli = client();
  const std::string port = ":" + std::to_string(port_);
  for (const std::string& host : {"127.0.0.2" + port, "localhost" + port, "127.0.0.1" + port}) {
    auto page = cli.Get("/", {{"Host", host}});
    ASSERT_TRUE(page) << host;
    EXPECT_EQ(page->status, 200) << host;
  }
  // A name of another site that resolves here (DNS rebinding) gets nothing.
  auto rebound = cli.Get("/static/app.js", {{"Host", "rebind.example" + port}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(parse_json(rebound->body)["error"], "请求的主机名不被允许");
  EXPECT_EQ(rebound->get_header_value("X-Frame-Options"), "DENY");
}

TEST_F(HttpServerTest, OperatorConsoleRefusesOverTheSocketToo) {
  start(ConsoleKind::kOperator);
  auto cli = client();
  auto script = cli.Get("/static/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 403);
  auto allowed = cli.Get("/static/operations.js");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(page->body.find("__OPS_HINT__"), std::string::npos);
}

}  // namespace
}  // namespace harbrook::console::testing
