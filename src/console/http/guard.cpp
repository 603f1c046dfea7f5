// The request guard: every request passes these steps in this order, and the
// first that fails answers.

#include <algorithm>

#include "console/console_app.h"
#include "core/encoding.h"

namespace harbrook::console {

// The operator console's requests; everything else answers 403.
const std::vector<OperatorEndpoint> kOperatorEndpoints = {
    {"GET", "/"},
    {"GET", "/static/operations.css"},
    {"GET", "/static/operations.js"},
    {"POST", "/api/login"},
    {"POST", "/api/logout"},
    {"GET", "/api/session"},
    {"POST", "/api/symbols/<symbol>/toggle"},
    {"GET", "/api/ops/status"},
    {"GET", "/api/ops/accounts"},
    {"POST", "/api/engine/start"},
    {"POST", "/api/engine/stop"},
};

namespace {

bool is_safe_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Host and port of an Origin value; empty for opaque origins ("null").
std::string origin_netloc(const std::string& origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string::npos) return {};
  std::string rest = origin.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  return end == std::string::npos ? rest : rest.substr(0, end);
}

bool operator_allows(const Request& request) {
  return std::any_of(kOperatorEndpoints.begin(), kOperatorEndpoints.end(), [&](const OperatorEndpoint& endpoint) {
    return request.method == endpoint.method && path_matches(endpoint.pattern, request.path);
  });
}

}  // namespace

void run_guard(App& app, RequestContext& context, std::unique_lock<std::recursive_mutex>& mutation) {
  const Request& request = context.request;
  bool api = request.path.rfind("/api/", 0) == 0;
  bool safe = is_safe_method(request.method);

  if (app.is_operator() && !operator_allows(request)) throw HttpError(403, "运维端仅允许查看状态和控制交易对开关");

  // The login takes the lock itself, around its store groups only: its
  // password verification must not hold up every other change. So do the
  // routes marked handler_takes_mutation_lock, around their compare and write.
  const bool handler_locks = request.path == "/api/login" ||
                             (context.route != nullptr && context.route->handler_takes_mutation_lock);
  if (api && !safe && !handler_locks) mutation.lock();

  if (!safe && request.headers.count("Origin") && origin_netloc(request.header("Origin")) != request.header("Host")) {
    throw HttpError(403, "请求来源不被允许");
  }

  if (!api || request.path == "/api/login") return;

  auto db = app.db();
  std::string digest = app.session_digest(request.cookie(app.session_cookie_name()));
  {
    Statement session(*db, "SELECT user, csrf FROM sessions WHERE token = ? AND expires > ?");
    session.bind(1, digest).bind(2, app.now());
    if (!session.step()) throw HttpError(401, "请先登录");
    context.user = session.text(0);
    context.csrf = session.text(1);
    context.token = digest;
  }

  std::string account_id = request.header("X-Account-ID");
  if (account_id.empty()) account_id = primary_account(*db);
  if (app.is_operator()) {
    for (const auto& row : account_rows(*db)) context.allowed_accounts.push_back(row["id"].get<std::string>());
    if (std::find(context.allowed_accounts.begin(), context.allowed_accounts.end(), account_id) ==
        context.allowed_accounts.end()) {
      throw HttpError(403, "没有此交易账户的运维权限");
    }
  }
  Json row = account_row(*db, account_id);
  if (row.is_null()) throw HttpError(404, "交易账户不存在，请刷新账户列表");
  context.account_id = account_id;
  context.account = std::move(row);

  if (!safe) {
    std::string offered = request.header("X-CSRF-Token");
    if (offered.empty() || context.csrf.empty() || !constant_time_equal(offered, context.csrf)) {
      throw HttpError(403, "安全令牌失效，请刷新页面");
    }
  }
}

}  // namespace harbrook::console
