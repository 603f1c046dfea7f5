// The operator console's two read-only routes: the trading accounts it may
// select and the status of the current one (contracts with what the worker
// applied, the engine, the live account summary and the operator activity).
// Everything is computed from the account's files, the control store and the
// snapshots the admin console's monitor stored; nothing is kept between calls.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "console/account_files.h"
#include "console/account_overview.h"
#include "console/account_summary.h"
#include "console/console_app.h"
#include "console/routes/routes.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"

namespace harbrook::console {
namespace {

constexpr double kFreshSeconds = 60;
constexpr int kActivityRows = 8;

bool within(double now, const Json& at) {
  const double time = at.is_number() ? at.get<double>() : 0;
  const double age = now - time;
  return age >= 0 && age < kFreshSeconds;
}

// One item per configured contract, in configuration order; what the worker
// reports only while its row is current.
Json contract_items(const Json& config, const Json& telemetry, bool fresh, double now) {
  const Json rows = telemetry.value("symbols", Json::object());
  Json items = Json::array();
  const Json& symbols = config["symbols"];
  for (auto it = symbols.begin(); it != symbols.end(); ++it) {
    const auto found = rows.is_object() ? rows.find(it.key()) : rows.end();
    const Json row = rows.is_object() && found != rows.end() && found->is_object() ? *found : Json::object();
    const bool current = fresh && within(now, row.value("updated_at", Json()));
    Json item = Json::object();
    item["symbol"] = it.key();
    item["enabled"] = it.value().value("entrading", Json());
    item["direction"] = it.value().value("dkcs", Json());
    if (current) {
      const Json price = row.value("last_price", Json());
      item["price"] = price.is_number() && std::isfinite(price.get<double>()) ? price : Json();
      item["layers"] = row.value("layers", Json());
      item["applied_enabled"] = row.value("entrading", Json());
      const Json error = row.value("error", Json());
      item["error"] = error.is_null() ? std::string() : error.is_string() ? error.get<std::string>() : error.dump();
      item["risk_locked"] = holds_value(row.value("risk_locked", Json()));
      item["updated_at"] = row.value("updated_at", Json());
    } else {
      item["price"] = Json();
      item["layers"] = Json();
      item["applied_enabled"] = Json();
      item["error"] = "";
      item["risk_locked"] = false;
      item["updated_at"] = Json();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The live account at a glance, from the stored snapshots only.
Json account_summary(const Json& overview) {
  const Json& balance = overview_section(overview, "balance");
  const Json& positions = overview_section(overview, "positions");
  const bool balance_fresh = section_fresh(balance);
  const bool positions_fresh = section_fresh(positions);
  Json rows = Json::array();
  if (positions_fresh) {
    const Json listed = positions.value("rows", Json::array());
    for (const Json& row : listed.is_array() ? listed : Json::array()) {
      if (!row.is_object()) continue;
      Json summary = Json::object();
      for (const char* key : {"instId", "posSide", "pos", "avgPx", "markPx", "upl", "ccy"}) {
        summary[key] = row.value(key, Json());
      }
      rows.push_back(std::move(summary));
    }
  }
  std::string error = section_error(balance);
  if (error.empty()) error = section_error(positions);

  Json summary = Json::object();
  summary["equity"] = first_equity(balance);
  summary["pnl"] = positions_fresh ? profit_by_ccy(positions.value("rows", Json::array())) : Json();
  summary["positions"] = std::move(rows);
  summary["balance_updated_at"] = balance_fresh ? balance["updated_at"] : Json();
  summary["positions_updated_at"] = positions_fresh ? positions["updated_at"] : Json();
  summary["error"] = error;
  summary["configured"] = overview.value("configured", Json(false));
  return summary;
}

Json operator_activity(App& app, const std::string& account_id) {
  Json items = Json::array();
  auto db = app.db();
  Statement rows(*db,
                 "SELECT at, user, action, symbol FROM audit WHERE account_id = ? AND action IN "
                 "('运维：开启交易对', '运维：暂停交易对', '运维：请求启动交易引擎', '运维：请求停止交易引擎') "
                 "ORDER BY id DESC LIMIT ?");
  rows.bind(1, account_id).bind(2, kActivityRows);
  while (rows.step()) items.push_back(rows.row_json());
  return items;
}

Response ops_accounts(RequestContext& context) {
  Json rows;
  {
    auto db = context.app.db();
    rows = account_rows(*db);
  }
  Json accounts = Json::array();
  for (const Json& row : rows) {
    const std::string id = row.value("id", std::string());
    const auto& allowed = context.allowed_accounts;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), id) == allowed.end()) continue;
    accounts.push_back(Json{{"id", id}, {"name", row.value("name", Json())}});
  }
  return json_answer(Json{{"accounts", accounts}});
}

Response ops_status(RequestContext& context) {
  App& app = context.app;
  const std::filesystem::path root = app.account_root(context);
  const Json config = read_config(root);
  const Json telemetry = read_telemetry(root);
  const bool running = worker_running(root);
  const double now = app.now();
  const bool fresh = running && within(now, telemetry.value("heartbeat", Json()));

  Json engine = Json::object();
  engine["running"] = running;
  engine["fresh"] = fresh;
  engine["mode"] = running ? telemetry.value("mode", Json()) : Json();
  engine["engine_id"] = running ? telemetry.value("engine_id", Json()) : Json();
  engine["heartbeat"] = running ? telemetry.value("heartbeat", Json()) : Json();

  Json account = Json::object();
  account["id"] = context.account_id;
  account["name"] = context.account.value("name", Json());

  Json status = Json::object();
  status["revision"] = signature(config);
  status["symbols"] = contract_items(config, telemetry, fresh, now);
  status["server_time"] = now;
  status["engine"] = std::move(engine);
  status["account"] = std::move(account);
  status["activity"] = operator_activity(app, context.account_id);
  status["summary"] = account_summary(account_overview(app, root, telemetry, running, "live"));
  status["preview"] = false;
  return json_answer(status);
}

}  // namespace

void install_operator_routes(App& app) {
  Router& router = app.router();
  router.add("GET", "/api/ops/accounts", "ops_accounts", ops_accounts);
  router.add("GET", "/api/ops/status", "ops_status", ops_status);
}

}  // namespace harbrook::console
