// The request guard and the error mapping, driven in-process: each case is a
// request and the status and error text it must get.

#include <gtest/gtest.h>

#include "console/console_fixture.h"
#include <cstdlib>
#include <thread>

#include "core/errors.h"
#include "core/json.h"

namespace harbrook::console::testing {
namespace {

std::string error_of(const Response& response) {
  auto body = parse_json(response.body);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : std::string();
}

enum class Auth { kNone, kSession, kSessionCsrf };

struct GuardCase {
  const char* name;
  const char* method;
  const char* path;
  Auth auth;
  HeaderMap headers;
  int status;
  const char* error;  // empty: no error expected
};

class GuardTest : public ConsoleTest {
 protected:
  Response run(App& app, const GuardCase& c) {
    InProcessClient client(app);
    if (c.auth != Auth::kNone) {
      EXPECT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
      if (c.auth == Auth::kSession) client.headers.erase("X-CSRF-Token");
    }
    std::string body = std::string(c.method) == "POST" ? "{}" : "";
    HeaderMap headers = c.headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return client.send(c.method, c.path, body, headers);
  }
};

TEST_F(GuardTest, AdminConsole) {
  auto app = make_app(ConsoleKind::kAdmin);
  static const GuardCase cases[] = {
      {"page needs nothing", "GET", "/", Auth::kNone, {}, 200, ""},
      {"session needs login", "GET", "/api/session", Auth::kNone, {}, 401, "请先登录"},
      {"unknown api path needs login first", "GET", "/api/nothing", Auth::kNone, {}, 401, "请先登录"},
      {"session with cookie", "GET", "/api/session", Auth::kSession, {}, 200, ""},
      {"GET needs no csrf", "GET", "/api/session", Auth::kSession, {}, 200, ""},
      {"logout without csrf", "POST", "/api/logout", Auth::kSession, {}, 403, "安全令牌失效，请刷新页面"},
      {"logout with wrong csrf", "POST", "/api/logout", Auth::kSession, {{"X-CSRF-Token", "x"}}, 403,
       "安全令牌失效，请刷新页面"},
      {"logout with csrf", "POST", "/api/logout", Auth::kSessionCsrf, {}, 200, ""},
      {"foreign origin", "POST", "/api/logout", Auth::kSessionCsrf, {{"Origin", "http://evil.example"}}, 403,
       "请求来源不被允许"},
      {"same origin", "POST", "/api/logout", Auth::kSessionCsrf, {{"Origin", "http://localhost"}}, 200, ""},
      {"origin checked before session", "POST", "/api/logout", Auth::kNone, {{"Origin", "null"}}, 403,
       "请求来源不被允许"},
      {"foreign origin on a page post", "POST", "/", Auth::kNone, {{"Origin", "http://evil.example"}}, 403,
       "请求来源不被允许"},
      {"unknown account", "GET", "/api/session", Auth::kSession, {{"X-Account-ID", "nope"}}, 404,
       "交易账户不存在，请刷新账户列表"},
      {"known account", "GET", "/api/session", Auth::kSession, {{"X-Account-ID", "default"}}, 200, ""},
      {"account checked before csrf", "POST", "/api/logout", Auth::kSession, {{"X-Account-ID", "nope"}}, 404,
       "交易账户不存在，请刷新账户列表"},
      {"unknown route after guard", "GET", "/api/nothing", Auth::kSession, {}, 404, "接口不存在"},
      {"wrong method", "GET", "/api/logout", Auth::kSession, {}, 405, "请求方法不被允许"},
      {"admin serves app.js", "GET", "/static/app.js", Auth::kNone, {}, 200, ""},
  };
  for (const auto& c : cases) {
    Response response = run(*app, c);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (*c.error) {
      EXPECT_EQ(error_of(response), c.error) << c.name;
    }
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY") << c.name;
  }
}

TEST_F(GuardTest, OperatorConsoleAnswersOnlyItsAllowList) {
  auto app = make_app(ConsoleKind::kOperator);
  const char* kRefused = "运维端仅允许查看状态和控制交易对开关";
  static const GuardCase cases[] = {
      {"page", "GET", "/", Auth::kNone, {}, 200, ""},
      {"operator script", "GET", "/static/operations.js", Auth::kNone, {}, 200, ""},
      {"operator style", "GET", "/static/operations.css", Auth::kNone, {}, 200, ""},
      {"admin script", "GET", "/static/app.js", Auth::kNone, {}, 403, kRefused},
      {"admin page file", "GET", "/static/index.html", Auth::kNone, {}, 403, kRefused},
      {"password change", "POST", "/api/password", Auth::kSessionCsrf, {}, 403, kRefused},
      {"dashboard", "GET", "/api/dashboard", Auth::kSession, {}, 403, kRefused},
      {"logs", "GET", "/api/logs", Auth::kNone, {}, 403, kRefused},
      {"unknown path", "GET", "/whatever", Auth::kNone, {}, 403, kRefused},
      {"session info", "GET", "/api/session", Auth::kSession, {}, 200, ""},
      {"unknown account", "GET", "/api/session", Auth::kSession, {{"X-Account-ID", "nope"}}, 403,
       "没有此交易账户的运维权限"},
      {"logout needs csrf", "POST", "/api/logout", Auth::kSession, {}, 403, "安全令牌失效，请刷新页面"},
      {"logout", "POST", "/api/logout", Auth::kSessionCsrf, {}, 200, ""},
      // Only the listed method of a listed path.
      {"page by POST", "POST", "/", Auth::kNone, {}, 403, kRefused},
      {"page by HEAD", "HEAD", "/", Auth::kNone, {}, 403, ""},
      {"login by GET", "GET", "/api/login", Auth::kNone, {}, 403, kRefused},
      {"login by OPTIONS", "OPTIONS", "/api/login", Auth::kNone, {}, 403, kRefused},
      {"logout by GET", "GET", "/api/logout", Auth::kSession, {}, 403, kRefused},
      {"session by POST", "POST", "/api/session", Auth::kSessionCsrf, {}, 403, kRefused},
      {"session by DELETE", "DELETE", "/api/session", Auth::kSessionCsrf, {}, 403, kRefused},
      {"script by POST", "POST", "/static/operations.js", Auth::kNone, {}, 403, kRefused},
      // The guard lets the listed method through: the toggle route itself
      // answers, refusing a body other than the operator's narrow one.
      {"toggle", "POST", "/api/symbols/BTC-USDT-SWAP/toggle", Auth::kSessionCsrf, {}, 400,
       "运维端仅允许修改交易对开关"},
      {"toggle by GET", "GET", "/api/symbols/BTC-USDT-SWAP/toggle", Auth::kSession, {}, 403, kRefused},
      {"toggle by PUT", "PUT", "/api/symbols/BTC-USDT-SWAP/toggle", Auth::kSessionCsrf, {}, 403, kRefused},
  };
  // Routes of the toggle path under the unlisted methods, so that only the
  // guard refuses them.
  for (const char* method : {"GET", "PUT"}) {
    app->router().add(method, "/api/symbols/<symbol>/toggle", "toggle",
                      [](RequestContext&) { return json_answer(Json{{"ok", true}}); });
  }
  app->router().add("DELETE", "/api/session", "end_session", [](RequestContext&) { return json_answer(Json::object()); });
  for (const auto& c : cases) {
    Response response = run(*app, c);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (*c.error) {
      EXPECT_EQ(error_of(response), c.error) << c.name;
    }
  }
}

TEST_F(GuardTest, ForeignHostIsRefusedBeforeAnythingElse) {
  ::setenv("WEB_ALLOWED_HOSTS", " Console.LAN:9002, 192.168.1.5 ,, ::2", 1);
  auto admin = make_app(ConsoleKind::kAdmin);
  auto ops = make_app(ConsoleKind::kOperator);
  ::unsetenv("WEB_ALLOWED_HOSTS");
  const char* kRefused = "请求的主机名不被允许";
  static const struct {
    const char* host;  // empty: no Host header
    bool allowed;
  } hosts[] = {
      {"localhost:9002", true},      {"LOCALHOST", true},           {"127.0.0.1:9002", true},
      {"[::1]:9002", true},          {"console.lan", true},         {"192.168.1.5:9002", true},
      {"[::2]", true},               {"rebind.example:9002", false}, {"localhost.rebind.example", false},
      {"127.0.0.1.nip.io", false},   {"localhost, rebind.example", false}, {"localhost:x", false},
      {"[::1", false},               {"", false},
  };
  for (App* app : {admin.get(), ops.get()}) {
    for (const auto& h : hosts) {
      InProcessClient client(*app);
      if (*h.host) {
        client.headers["Host"] = h.host;
      } else {
        client.headers.erase("Host");
      }
      Response page = client.get("/");
      EXPECT_EQ(page.status, h.allowed ? 200 : 403) << h.host;
      if (!h.allowed) {
        EXPECT_EQ(error_of(page), kRefused) << h.host;
      }
    }
  }

  // Whatever else a request would meet, a foreign name is what it is told.
  InProcessClient foreign(*admin);
  foreign.headers["Host"] = "rebind.example:9002";
  const Response cases[] = {
      foreign.post_json("/api/logout", Json::object(), {{"Origin", "http://rebind.example:9002"}}),
      foreign.post_json("/api/login", {{"username", kAdminName}, {"password", kAdminPassword}}),
      foreign.send("POST", "/api/logout", std::string(kDefaultBodyLimit + 1, ' '), {{"Content-Type", "application/json"}}),
      foreign.get("/static/app.js"),
  };
  for (const Response& response : cases) {
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(error_of(response), kRefused);
    EXPECT_EQ(response.header("Cache-Control"), "no-store");
  }
  InProcessClient operator_foreign(*ops);
  operator_foreign.headers["Host"] = "rebind.example";
  EXPECT_EQ(error_of(operator_foreign.get("/static/app.js")), kRefused);
  EXPECT_EQ(query_text(dir_.path(), "SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(GuardTest, SessionsOfOneKindNeverOpenTheOther) {
  auto admin = make_app(ConsoleKind::kAdmin);
  auto ops = make_app(ConsoleKind::kOperator);
  InProcessClient admin_client(*admin);
  ASSERT_EQ(admin_client.login(kAdminName, kAdminPassword).status, 200);
  std::string admin_cookie = admin_client.cookie("orvo_session");
  ASSERT_EQ(admin_cookie.size(), 43u);

  InProcessClient ops_client(*ops);
  ops_client.set_cookie("orvo_ops_session", admin_cookie);
  EXPECT_EQ(ops_client.get("/api/session").status, 401);

  ASSERT_EQ(ops_client.login(kAdminName, kAdminPassword).status, 200);
  InProcessClient cross(*admin);
  cross.set_cookie("orvo_session", ops_client.cookie("orvo_ops_session"));
  EXPECT_EQ(cross.get("/api/session").status, 401);
}

TEST_F(GuardTest, ExpiredSessionIsRefused) {
  auto app = make_app();
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  now_ += 28800 - 1;
  EXPECT_EQ(client.get("/api/session").status, 200);
  now_ += 1;
  EXPECT_EQ(client.get("/api/session").status, 401);
}

TEST_F(GuardTest, HandlerFailuresMapToTheirAnswers) {
  auto app = make_app();
  app->router().add("GET", "/api/test/validation", "t1", [](RequestContext&) -> Response {
    throw ValidationError("参数错误");
  });
  app->router().add("GET", "/api/test/conflict", "t2", [](RequestContext&) -> Response {
    throw BusyError();
  });
  app->router().add("GET", "/api/test/crash", "t3", [](RequestContext&) -> Response {
    throw std::runtime_error("secret detail");
  });
  app->router().add("POST", "/api/test/body", "t4", [](RequestContext& context) {
    return json_answer(context.body());
  });
  static const struct {
    const char* method;
    const char* path;
    const char* content_type;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/test/validation", "", "", 400, "参数错误"},
      {"GET", "/api/test/conflict", "", "", 409, "进程或配置文件正在使用中，请稍后重试"},
      {"GET", "/api/test/crash", "", "", 500, "服务异常，请检查本机服务日志"},
      {"POST", "/api/test/body", "application/json", "[1]", 400, "请求必须是 JSON 对象"},
      {"POST", "/api/test/body", "application/json", "{bad", 400, "请求内容不是有效的 JSON"},
      {"POST", "/api/test/body", "text/plain", "{}", 415, "请求必须使用 JSON 格式"},
      {"POST", "/api/test/body", "application/json", "{\"a\":1}", 200, ""},
  };
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  for (const auto& c : cases) {
    HeaderMap headers;
    if (*c.content_type) headers["Content-Type"] = c.content_type;
    Response response = client.send(c.method, c.path, c.body, headers);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.body;
    if (*c.error) {
      EXPECT_EQ(error_of(response), c.error) << c.path << " " << c.body;
    }
    EXPECT_EQ(response.header("Cache-Control"), "no-store") << c.path;
  }
}

TEST_F(GuardTest, MutationLockIsHeldForStateChangingRequestsOnly) {
  auto app = make_app();
  bool held_in_post = false;
  bool held_in_get = true;
  auto probe = [&app](bool& held) {
    return [&app, &held](RequestContext&) {
      // try_lock from another thread tells whether the request thread holds it.
      std::thread other([&] {
        held = !app->mutation_lock().try_lock();
        if (!held) app->mutation_lock().unlock();
      });
      other.join();
      return json_answer(Json::object());
    };
  };
  app->router().add("POST", "/api/test/post", "p", probe(held_in_post));
  app->router().add("GET", "/api/test/get", "g", probe(held_in_get));
  app->router().add("POST", "/api/test/fail", "f", [](RequestContext&) -> Response { throw ConflictError("x"); });
  InProcessClient client(*app);
  ASSERT_EQ(client.login(kAdminName, kAdminPassword).status, 200);
  EXPECT_EQ(client.post_json("/api/test/post", Json::object()).status, 200);
  EXPECT_EQ(client.get("/api/test/get").status, 200);
  EXPECT_TRUE(held_in_post);
  EXPECT_FALSE(held_in_get);
  // A failed handler leaves the lock free for other threads.
  EXPECT_EQ(client.post_json("/api/test/fail", Json::object()).status, 409);
  std::thread other([&] {
    bool free = app->mutation_lock().try_lock();
    EXPECT_TRUE(free);
    if (free) app->mutation_lock().unlock();
  });
  other.join();
}

TEST_F(GuardTest, BodyOverTheLimitIsRefusedBeforeAnyHandlerOrGuard) {
  auto app = make_app();
  bool ran = false;
  app->router().add("POST", "/api/test/big", "big", [&ran](RequestContext&) {
    ran = true;
    return json_answer(Json::object());
  });
  InProcessClient client(*app);
  std::string body(kDefaultBodyLimit + 1, ' ');
  Response response = client.send("POST", "/api/test/big", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(response.status, 413);
  EXPECT_FALSE(ran);
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace harbrook::console::testing
