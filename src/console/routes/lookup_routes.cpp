// Read-only lookups for the contract editor: the instrument catalog and one
// contract's details, the range-analysis preview, and the ladder preview.

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "analysis/snapshot.h"
#include "analysis/synchronizer.h"
#include "console/account_files.h"
#include "console/console_app.h"
#include "console/plan_preview.h"
#include "console/routes/routes.h"
#include "core/contract_id.h"
#include "core/errors.h"
#include "exchange/credential_store.h"
#include "exchange/instruments.h"
#include "exchange/regions.h"

namespace harbrook::console {
namespace {

std::string trimmed_upper(std::string text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string instrument_mode(const RequestContext& context) {
  std::string mode = "live";
  for (const auto& [name, value] : context.request.query_fields()) {
    if (name == "mode") {
      mode = value;
      break;
    }
  }
  if (mode != "live" && mode != "demo") throw ValidationError(kModeInvalidMessage);
  return mode;
}

Response instrument_catalog(RequestContext& context) {
  const std::string mode = instrument_mode(context);
  const std::filesystem::path root = context.app.account_root(context);
  Json answer = Json::object();
  answer["instruments"] = catalog(api_domain(root, mode), mode);
  return json_answer(answer);
}

Response instrument_info(RequestContext& context) {
  const std::string mode = instrument_mode(context);
  const std::filesystem::path root = context.app.account_root(context);
  const std::string symbol = trimmed_upper(context.request.query_value("symbol"));
  Json answer = Json::object();
  answer["instrument"] = lookup(Json(symbol), api_domain(root, mode), mode);
  return json_answer(answer);
}

Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

Response analysis_preview(RequestContext& context) {
  const std::string symbol = trimmed_upper(context.request.query_value("symbol"));
  instrument_type(Json(symbol));
  App& app = context.app;
  if (!app.synchronizer) throw ValidationError(analysis::kBackoffMessage);
  Json snapshot;
  try {
    snapshot = app.synchronizer->source.get();
  } catch (const ConflictError& error) {
    throw ValidationError(error.what());
  }
  Json config = analysis::recommendation(snapshot, symbol);

  Json answer = Json::object();
  answer["symbol"] = symbol;
  answer["config"] = std::move(config);
  answer["generated_at"] = member_or_null(snapshot, "generatedAt");
  answer["expires_at"] = member_or_null(snapshot, "expiresAt");
  answer["range_updated_at"] = member_or_null(snapshot, "rangeUpdatedAt");
  answer["next_update_at"] = member_or_null(snapshot, "nextRangeUpdateAt");
  Json detail = member_or_null(member_or_null(snapshot, "details"), symbol.c_str());
  answer["detail"] = detail.is_null() ? Json::object() : detail;
  answer["schema_version"] = member_or_null(snapshot, "schemaVersion");
  answer["entry_rule"] = "midpoint";
  Json entry = member_or_null(member_or_null(snapshot, "configs"), symbol.c_str());
  Json permission = Json::object();
  for (const char* key : {"canOpen", "entrading", "blockedReasons"}) permission[key] = member_or_null(entry, key);
  answer["permission"] = std::move(permission);
  return json_answer(answer);
}

Json lenient_price(const Json& value) {
  if (value.is_number()) return value;
  if (value.is_string()) {
    try {
      size_t used = 0;
      double parsed = std::stod(value.get<std::string>(), &used);
      if (used == value.get_ref<const std::string&>().size() && std::isfinite(parsed) && parsed > 0) return parsed;
    } catch (const std::exception&) {
    }
  }
  return Json();
}

// The newest 15-minute close, as the trader prices its decisions.
Json exchange_price(const std::string& base, const std::string& mode, const std::string& symbol) {
  auto client = default_public_client_factory()(base, simulated_flag(mode));
  Json answer = client->candlesticks(Json{{"instId", symbol}, {"bar", "15m"}, {"limit", "1"}});
  const Json& data = answer.is_object() ? answer.value("data", Json()) : Json();
  if (!data.is_array() || data.empty() || !data[0].is_array() || data[0].size() < 5) return Json();
  return lenient_price(data[0][4]);
}

Response plan_preview(RequestContext& context) {
  const std::string mode = instrument_mode(context);
  const std::string symbol = trimmed_upper(context.request.query_value("symbol"));
  instrument_type(Json(symbol));
  Json config;
  try {
    config = parse_json(context.request.query_value("config"));
  } catch (const std::exception&) {
    throw ValidationError("请填写完整交易对参数");
  }
  if (!config.is_object()) throw ValidationError("请填写完整交易对参数");
  const std::filesystem::path root = context.app.account_root(context);
  const std::string base = api_domain(root, mode);

  // The price: as asked, else the worker's last price, else the exchange's.
  Json price = lenient_price(Json(context.request.query_value("price")));
  if (price.is_null()) {
    const Json rows = read_telemetry(root).value("symbols", Json::object());
    if (rows.is_object() && rows.contains(symbol)) price = lenient_price(rows[symbol].value("last_price", Json()));
  }
  if (price.is_null()) price = exchange_price(base, mode, symbol);
  if (price.is_null()) throw ValidationError("无法读取当前价格，请稍后重试");
  const Json instrument = lookup(Json(symbol), base, mode);
  Json equity = lenient_price(Json(context.request.query_value("equity")));

  Json answer = ladder_preview(config, price.get<double>(), instrument, equity);
  answer["symbol"] = symbol;
  answer["instrument"] = instrument;
  return json_answer(answer);
}

}  // namespace

void install_lookup_routes(App& app) {
  Router& router = app.router();
  router.add("GET", "/api/instruments/catalog", "instrument_catalog", instrument_catalog);
  router.add("GET", "/api/instruments", "instrument_info", instrument_info);
  router.add("GET", "/api/ai-analysis", "ai_analysis", analysis_preview);
  router.add("GET", "/api/plan-preview", "plan_preview", plan_preview);
}

}  // namespace harbrook::console
