// The account's exchange credentials: their status and saving, and the rule
// that one API key serves one trading account per mode.

#include <mutex>

#include <nlohmann/json.hpp>

#include "console/console_app.h"
#include "console/credential_keys.h"
#include "console/routes/routes.h"
#include "console/worker_registry.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "exchange/credential_store.h"
#include "monitor/monitor.h"

namespace harbrook::console {

void ensure_unique_key(RequestContext& context, const Json& api_key, const std::string& mode) {
  if (!api_key.is_string()) throw ValidationError("API Key 应为文本");
  const std::string key = api_key.get<std::string>();
  if (key.empty()) return;
  App& app = context.app;
  Json rows;
  {
    auto db = app.db();
    rows = account_rows(*db);
  }
  for (const Json& row : rows) {
    const std::string id = row.value("id", std::string());
    if (id == context.account_id) continue;
    if (get_credentials(app.resolve_root(id), mode).api_key == key) {
      throw ValidationError("该 API Key 已配置在其他交易账户中，请使用独立的 OKX 账户或子账户");
    }
  }
}

namespace {

Response credentials_status(RequestContext& context) {
  const std::filesystem::path root = context.app.account_root(context);
  Json answer = Json::object();
  answer["environments"] = credential_status(root);
  answer["running"] = worker_running(root);
  return json_answer(answer);
}

Response save_credentials_route(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  const std::string mode = context.param("mode");
  std::lock_guard mutation(app.mutation_lock());
  const std::filesystem::path root = app.account_root(context);
  if (worker_running(root) || app.workers.alive(context.account_id)) {
    throw ConflictError("当前账户引擎正在运行，API 已锁定；请在维护停机后修改，避免连接身份与持仓状态不一致");
  }
  Json key = body.value("api_key", Json(""));
  if (key.is_string() && key.get<std::string>().empty()) key = get_credentials(root, mode).api_key;
  ensure_unique_key(context, key, mode);
  std::vector<std::string> fields = save_credentials(root, mode, body);

  Json detail = Json::object();
  detail["mode"] = mode;
  detail["fields"] = fields;
  app.audit(context, "更新 API 配置", "", detail);
  if (app.account_monitor) app.account_monitor->enable(root, mode, true);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["environments"] = credential_status(root);
  answer["message"] = "API 已加密保存，正在自动读取余额和持仓，可在策略总览查看；交易引擎不会自动启动。";
  return json_answer(answer);
}

}  // namespace

void install_credential_routes(App& app) {
  Router& router = app.router();
  router.add("GET", "/api/credentials", "credentials", credentials_status);
  router.add("PUT", "/api/credentials/<mode>", "save_credentials", save_credentials_route);
}

}  // namespace harbrook::console
