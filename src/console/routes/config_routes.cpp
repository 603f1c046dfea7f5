// Contract and loop-delay routes: add, edit, delete, toggle, pause all, and the
// loop delay. Every change goes through write_config.

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "analysis/synchronizer.h"
#include "console/account_files.h"
#include "console/config_editor.h"
#include "console/config_write.h"
#include "console/console_app.h"
#include "console/routes/routes.h"
#include "core/contract_id.h"
#include "core/errors.h"
#include "core/file_lock.h"

namespace harbrook::console {
namespace {

constexpr double kFreshSeconds = 60;

Json& symbols_of(Json& document) {
  if (!document.contains("symbols") || !document["symbols"].is_object()) document["symbols"] = Json::object();
  return document["symbols"];
}

std::string trimmed_upper(std::string text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

AnalysisContext analysis_context(RequestContext& context, const std::filesystem::path& root, Json& telemetry) {
  AnalysisContext analysis;
  telemetry = read_telemetry(root);
  analysis.telemetry = &telemetry;
  analysis.worker_running = worker_running(root);
  App& app = context.app;
  analysis.snapshot = [&app] {
    if (!app.synchronizer) throw ValidationError("分析服务暂不可用，稍后重试");
    try {
      return app.synchronizer->source.get();
    } catch (const ConflictError& error) {
      throw ValidationError(error.what());
    }
  };
  return analysis;
}

Response add_symbol(RequestContext& context) {
  Json body = context.body();
  Json raw = body.value("symbol", Json(""));
  if (!raw.is_string()) throw ValidationError("交易对名称无效");
  const std::string symbol = trimmed_upper(raw.get<std::string>());
  instrument_type(Json(symbol));
  const std::filesystem::path root = context.app.account_root(context);
  return write_config(context, body, "新增交易对", symbol, [&](Json& document) {
    Json& symbols = symbols_of(document);
    if (symbols.contains(symbol)) throw ValidationError("该交易对已存在，请直接编辑");
    Json config = body.value("config", Json());
    if (!config.is_object()) throw ValidationError("请填写完整交易对参数");
    check_new_symbol_keys(config);
    config["entrading"] = false;
    if (!config.contains("rollover_on_tp")) config["rollover_on_tp"] = true;
    Json telemetry;
    config = analysis_config(config, symbol, analysis_context(context, root, telemetry));
    symbols[symbol] = editor_config(config, Json());
  });
}

Response edit_symbol(RequestContext& context) {
  Json body = context.body();
  const std::string symbol = context.param("symbol");
  const std::filesystem::path root = context.app.account_root(context);
  return write_config(context, body, "修改交易对参数", symbol, [&](Json& document) {
    Json& symbols = symbols_of(document);
    if (!symbols.contains(symbol)) throw ValidationError("交易对不存在");
    Json config = body.value("config", Json());
    if (!config.is_object()) throw ValidationError("缺少交易对参数");
    const Json stored = symbols[symbol];
    check_edited_symbol_keys(config, stored);
    Json telemetry;
    config = analysis_config(config, symbol, analysis_context(context, root, telemetry));
    symbols[symbol] = editor_config(config, stored);
  });
}

double number_or(const Json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Nonzero, or unreadable (which must not let a deletion through). Empty text,
// as the exchange sends it for no position, counts as 0.
bool nonzero_position(const Json& pos) {
  if (pos.is_null() || pos == Json("")) return false;
  if (pos.is_number()) return pos.get<double>() != 0;
  if (pos.is_string()) {
    try {
      size_t used = 0;
      double value = std::stod(pos.get<std::string>(), &used);
      if (used == pos.get_ref<const std::string&>().size() && std::isfinite(value)) return value != 0;
    } catch (const std::exception&) {
    }
    return true;
  }
  return true;
}

bool names_symbol(const Json& item, const std::string& symbol) {
  return item.is_object() && item.contains("instId") && item["instId"] == symbol;
}

// The refusals of a contract's deletion, in their fixed order.
void check_deletable(RequestContext& context, const Json& symbols, const std::string& symbol, const Json& body) {
  const std::filesystem::path root = context.app.account_root(context);
  if (!symbols.contains(symbol)) throw ValidationError("交易对不存在或已被删除");
  const Json& stored = symbols[symbol];
  if (stored.is_object() && stored.value("entrading", Json(false)) == Json(true)) {
    throw ValidationError("请先关闭该交易对的新开 / 加仓开关，再删除");
  }
  for (const char* mode : {"live", "demo"}) {
    Json state = read_state_file(root, mode);
    const Json records = state.value("symbol_states", Json::object());
    if (records.is_object() && records.contains(symbol) && has_local_exposure(records[symbol])) {
      throw ValidationError("该交易对仍有本地持仓或未完成委托记录，不能删除；请先完成平仓与对账");
    }
  }
  const Json telemetry = read_telemetry(root);
  const Json rows = telemetry.value("symbols", Json::object());
  const Json row = rows.is_object() && rows.contains(symbol) ? rows[symbol] : Json();
  if (has_local_exposure(row)) throw ValidationError("引擎报告该交易对有持仓或委托，不能删除");
  for (const Json& position : telemetry.value("positions", Json::array())) {
    if (names_symbol(position, symbol) && nonzero_position(position.value("pos", Json()))) {
      throw ValidationError("最近账户快照中该交易对仍有持仓，不能删除；请先对账");
    }
  }
  for (const Json& order : telemetry.value("orders", Json::array())) {
    if (names_symbol(order, symbol)) throw ValidationError("最近账户快照中该交易对仍有未完成委托，不能删除");
  }

  if (worker_running(root)) {
    const double now = context.app.now();
    const bool synced = telemetry.value("phase", Json()) == "running" &&
                        now - telemetry_heartbeat(telemetry) <= kFreshSeconds && row.is_object() &&
                        now - number_or(row, "updated_at", 0) <= kFreshSeconds &&
                        row.value("entrading", Json()) == Json(false);
    if (!synced) throw ValidationError("请等待引擎确认暂停且状态同步后再删除");
    const Json disabled = row.value("disabled_since", Json());
    const Json account_error = telemetry.value("account_error", Json(""));
    const Json refreshed = telemetry.value("account_updated_at", Json());
    const double checked = number_or(telemetry, "orders_checked_at", 0);
    const bool verified = disabled.is_number() && account_error.is_string() && account_error.get<std::string>().empty() &&
                          refreshed.is_number() && now - refreshed.get<double>() <= kFreshSeconds &&
                          checked >= disabled.get<double>() && now - checked <= kFreshSeconds;
    if (!verified) throw ValidationError("请等待暂停后的持仓和委托核对完成；旧版引擎需更新后再删除");
  } else if (body.value("offline_checked", Json()) != Json(true)) {
    throw ValidationError("引擎未运行，无法实时核对交易所；请确认实盘和模拟盘均无该交易对持仓或委托");
  }
}

Response delete_symbol(RequestContext& context) {
  Json body = context.body();
  const std::string symbol = context.param("symbol");
  if (body.value("confirmation", Json()) != Json(symbol)) throw ValidationError("请完整输入交易对名称确认删除");
  return write_config(context, body, "删除交易对", symbol, [&](Json& document) {
    Json& symbols = symbols_of(document);
    check_deletable(context, symbols, symbol, body);
    symbols.erase(symbol);
  });
}

Response toggle_symbol(RequestContext& context) {
  Json body = context.body();
  if (context.app.is_operator()) {
    if (body.size() != 2 || !body.contains("revision") || !body.contains("enabled")) {
      throw ValidationError("运维端仅允许修改交易对开关");
    }
  }
  const std::string symbol = context.param("symbol");
  const Json enabled = body.value("enabled", Json());
  const std::string action = enabled == Json(true) ? "开启交易对" : "暂停交易对";
  return write_config(context, body, action, symbol, [&](Json& document) {
    Json& symbols = symbols_of(document);
    if (!symbols.contains(symbol) || !enabled.is_boolean()) throw ValidationError("交易对或开关值无效");
    symbols[symbol]["entrading"] = enabled;
  });
}

Response pause_all(RequestContext& context) {
  Json body = context.body();
  return write_config(context, body, "暂停全部新开及加仓", "", [](Json& document) {
    for (Json& config : symbols_of(document)) {
      if (config.is_object()) config["entrading"] = false;
    }
  });
}

Response update_settings(RequestContext& context) {
  Json body = context.body();
  return write_config(context, body, "修改轮询间隔", "", [&](Json& document) {
    document["symbol_delay"] = body.value("symbol_delay", Json());
  });
}

}  // namespace

void install_config_routes(App& app) {
  Router& router = app.router();
  router.add("POST", "/api/symbols", "add_symbol", add_symbol);
  router.add("PUT", "/api/symbols/<symbol>", "update_symbol", edit_symbol);
  router.add("DELETE", "/api/symbols/<symbol>", "delete_symbol", delete_symbol);
  router.add("POST", "/api/symbols/<symbol>/toggle", "toggle", toggle_symbol);
  router.add("POST", "/api/pause-all", "pause_all", pause_all);
  router.add("PUT", "/api/settings", "update_settings", update_settings);
}

}  // namespace harbrook::console
