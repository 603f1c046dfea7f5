// The socket transport: the same answers as in-process, the transport's own
// refusals (413) with the security headers, the peer address for login
// attempts, and clients that send slowly or not at all.

#include "console/http/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "console/console_fixture.h"
#include "core/encoding.h"

namespace harbrook::console::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A raw loopback connection, for clients that misbehave.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send_text(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // Waits up to `limit` for the server to close; true when it did.
  bool closed_by_server(milliseconds limit) {
    const auto until = Clock::now() + limit;
    char chunk[512];
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Connections that each send one byte of a never-ending request head every
// `pace`, until stopped.
class Drippers {
 public:
  Drippers(int port, int count, milliseconds pace) {
    for (int i = 0; i < count; ++i) connections_.push_back(std::make_unique<RawConnection>(port));
    thread_ = std::thread([this, pace] {
      const std::string head = "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (size_t sent = 0; !stop_; ++sent) {
        for (auto& connection : connections_) connection->send_text(std::string(1, sent < head.size() ? head[sent] : 'a'));
        std::this_thread::sleep_for(pace);  // the pace of the load, not a wait for anything
      }
    });
  }
  ~Drippers() {
    stop_ = true;
    thread_.join();
  }
  RawConnection& operator[](size_t i) { return *connections_[i]; }

 private:
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HttpServerTest : public ConsoleTest {
 protected:
  void start(ConsoleKind kind = ConsoleKind::kAdmin, const std::string& host = "127.0.0.1", ServerLimits limits = {}) {
    app_ = make_app(kind);
    server_ = std::make_unique<HttpServer>(*app_, limits);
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
  auto login = cli.Post("/api/login", "username=admin&password=" + percent_encode(kAdminPassword),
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
  // Counted under the name offered; the audit names the peer.
  EXPECT_EQ(query_text(dir_.path(), "SELECT ip || '|' || count FROM attempts"), "name:admin|1");
  EXPECT_EQ(query_text(dir_.path(), "SELECT detail FROM audit WHERE action = '登录失败'"),
            R"({"username": "admin", "address": "127.0.0.1", "count": 1})");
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

// 64 connections that send nothing and 16 that drip a request head byte by
// byte hold no request thread: normal requests are answered meanwhile.
TEST_F(HttpServerTest, SlowAndSilentClientsDoNotHoldUpOthers) {
  start();
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(silent.back()->connected());
  }
  Drippers drippers(port_, 16, milliseconds(500));
  for (int i = 0; i < 8; ++i) {
    auto cli = client();
    cli.set_read_timeout(5, 0);  // generous: the machine is shared and busy
    auto page = cli.Get("/static/app.js");
    ASSERT_TRUE(page) << "request " << i << ": " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    auto session = cli.Get("/api/session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 401);
  }
}

// A connection has `idle` to begin a request and `request` to deliver all of
// it; bytes trickling in do not extend either.
TEST_F(HttpServerTest, ConnectionsThatDoNotDeliverARequestAreClosed) {
  ServerLimits limits;
  limits.idle = milliseconds(300);
  limits.request = milliseconds(800);
  start(ConsoleKind::kAdmin, "127.0.0.1", limits);

  RawConnection silent(port_);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closed_by_server(seconds(20)));

  Drippers drippers(port_, 1, milliseconds(100));
  EXPECT_TRUE(drippers[0].closed_by_server(seconds(20)));

  // Kept alive after an answer, then closed when nothing follows.
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send_text("GET /static/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(kept.closed_by_server(seconds(20)));

  // A whole request within the deadline is answered as usual.
  auto cli = client();
  auto page = cli.Get("/static/app.js");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// At the connection limit a new client still gets in: the connection that has
// waited longest without a request is closed to make room.
TEST_F(HttpServerTest, AtTheConnectionLimitTheLongestWaitingMakesRoom) {
  ServerLimits limits;
  limits.idle = seconds(120);  // nothing but the limit closes them here
  limits.request = seconds(120);
  limits.max_connections = 4;
  start(ConsoleKind::kAdmin, "127.0.0.1", limits);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(silent.back()->connected());
  }
  auto cli = client();
  cli.set_read_timeout(5, 0);
  auto page = cli.Get("/static/app.js");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(silent[0]->closed_by_server(seconds(20)));
}

}  // namespace
}  // namespace harbrook::console::testing
