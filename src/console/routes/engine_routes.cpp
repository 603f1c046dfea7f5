// Engine lifecycle: start the account's worker, request its maintenance stop,
// and queue a risk-lock release for it.

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "console/account_files.h"
#include "console/console_app.h"
#include "console/credential_keys.h"
#include "console/routes/routes.h"
#include "console/worker_registry.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/random.h"
#include "exchange/credential_store.h"
#include "worker/maintenance_stop.h"

namespace harbrook::console {
namespace {

constexpr double kHeartbeatSeconds = 60;

Response start_engine(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  if (app.is_operator()) {
    if (body.size() != 2 || !body.contains("mode") || !body.contains("confirmation") || body["mode"] != "live") {
      throw ValidationError("运维端仅允许启用已配置的实盘引擎");
    }
  }
  const Json mode_value = body.value("mode", Json());
  if (mode_value != "demo" && mode_value != "live") throw ValidationError("请选择模拟盘或实盘");
  const std::string mode = mode_value.get<std::string>();
  if (mode == "live" && body.value("confirmation", Json()) != "启动实盘") {
    throw ValidationError("请输入“启动实盘”确认启用实际交易");
  }
  const std::filesystem::path root = app.account_root(context);
  const Credentials credentials = get_credentials(root, mode);
  if (!credentials.complete()) throw ValidationError("请先在系统设置中配置对应环境的 OKX API 凭据");

  std::lock_guard mutation(app.mutation_lock());
  ensure_unique_key(context, credentials.api_key, mode);
  const Json config = read_config(root);
  const Json symbols = config.value("symbols", Json::object());
  if (!symbols.is_object() || symbols.empty()) throw ValidationError("请先新增交易对，再启动交易引擎");
  const bool launching = app.workers.alive(context.account_id);
  if (launching || worker_running(root)) throw ConflictError("交易引擎已经运行或正在启动");

  const char* executable = std::getenv("HARBROOK_EXECUTABLE");
  WorkerLaunch launch{executable ? executable : "", root, context.account_id, mode};
  const pid_t pid = launch_worker(launch);
  app.workers.add(context.account_id, pid);

  Json detail = Json::object();
  detail["mode"] = mode;
  detail["pid"] = pid;
  app.audit(context, "请求启动交易引擎", "", detail);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["pid"] = pid;
  answer["message"] = "已提交启动，请查看引擎状态";
  return json_answer(answer, 202);
}

Response stop_engine(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  if (app.is_operator() && (body.size() != 2 || !body.contains("engine_id") || !body.contains("confirmation"))) {
    throw ValidationError("停止引擎请求无效");
  }
  if (body.value("confirmation", Json()) != "停止引擎") throw ValidationError("请输入“停止引擎”确认维护停机");

  std::lock_guard mutation(app.mutation_lock());
  const Json engine_id = body.value("engine_id", Json());
  Json result = worker::request_engine_stop(app.account_root(context), engine_id);

  Json detail = Json::object();
  detail["engine_id"] = engine_id;
  detail["method"] = result.value("method", Json());
  app.audit(context, "请求停止交易引擎", "", detail);

  Json answer = Json::object();
  answer["ok"] = true;
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  const bool stopped = result.value("stopped", Json(false)) == Json(true);
  return json_answer(answer, stopped ? 200 : 202);
}

Response unlock_symbol(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  const std::string symbol = context.param("symbol");
  if (body.value("confirmation", Json()) != Json(symbol)) {
    throw ValidationError("请完整输入交易对名称确认解除风控锁");
  }
  const std::filesystem::path root = app.account_root(context);
  if (!worker_running(root)) throw ValidationError("交易引擎未运行，无法应用解锁");
  const Json telemetry = read_telemetry(root);
  if (app.now() - telemetry_heartbeat(telemetry) > kHeartbeatSeconds) {
    throw ValidationError("引擎心跳过期，无法安全提交解锁");
  }
  const Json config = read_config(root);
  const Json symbols = config.value("symbols", Json::object());
  if (!symbols.is_object() || !symbols.contains(symbol)) throw ValidationError("交易对不存在");

  std::lock_guard mutation(app.mutation_lock());
  {
    LockScope commands_lock(root / "runtime" / "commands.lock");
    const std::filesystem::path path = root / "runtime" / "commands.json";
    Json queue = read_json(path, Json::array());
    if (!queue.is_array()) throw std::runtime_error("runtime/commands.json is not an array");
    Json command = Json::object();
    command["id"] = random_hex(24);
    command["symbol"] = symbol;
    command["at"] = app.now();
    command["engine_id"] = read_telemetry(root).value("engine_id", Json());
    queue.push_back(std::move(command));
    atomic_json(path, queue);
  }
  app.audit(context, "请求解除风控锁", symbol);
  return json_answer(Json{{"ok", true}});
}

}  // namespace

void install_engine_routes(App& app) {
  Router& router = app.router();
  router.add("POST", "/api/engine/start", "start_engine", start_engine);
  router.add("POST", "/api/engine/stop", "stop_engine", stop_engine);
  router.add("POST", "/api/symbols/<symbol>/unlock", "unlock_symbol", unlock_symbol);
}

}  // namespace harbrook::console
