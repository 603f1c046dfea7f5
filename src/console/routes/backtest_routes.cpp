// Backtests from the admin console (the 回测 page): runs and sweeps over the
// history cache of the data directory, in the background.
//
//  GET  /api/backtests                      the kept jobs, newest first
//  POST /api/backtests                      {symbols, from, to, balance, template_id?}
//  POST /api/backtests/sweeps               {symbol, from, to, balance, template_id?, parameters: [{path, values}]}
//  GET  /api/backtests/<job_id>             one job with its result
//  POST /api/backtests/<job_id>/cancel
//  GET  /api/backtests/<job_id>/orders.csv  the orders of a finished run
//
// A job works on a copy of the current account's configuration (and template)
// taken when it starts, and on the history cache; it never writes the
// configuration or any state and never speaks to the exchange. A sweep's row
// is applied through the editor's own write path (PUT /api/symbols/<symbol>
// with the revision the sweep started from), by the page.

#include <nlohmann/json.hpp>

#include "backtest/backtest.h"
#include "backtest/history_cache.h"
#include "backtest/sweep.h"
#include "console/backtest_jobs.h"
#include "console/console_app.h"
#include "console/routes/routes.h"
#include "console/store/strategy_templates.h"
#include "core/documents.h"
#include "core/errors.h"

namespace harbrook::console {
namespace {

using namespace harbrook::backtest;

constexpr size_t kMaxRunSymbols = 10;
constexpr std::int64_t kMaxPeriodMs = 400LL * 24 * 3600 * 1000;
constexpr size_t kCurvePoints = 800;

BacktestJobs& jobs(App& app) {
  if (!app.backtests) throw HttpError(404, "回测不可用");
  return *app.backtests;
}

std::int64_t time_field(const Json& body, const char* key) {
  const Json& v = body.contains(key) ? body[key] : Json();
  try {
    if (v.is_string()) return parse_time(v.get<std::string>());
    if (v.is_number_integer()) return v.get<std::int64_t>();
  } catch (const std::exception&) {
  }
  throw ValidationError(std::string(key == std::string("from") ? "开始" : "结束") + "时间无效");
}

struct Period {
  std::int64_t from = 0, to = 0;
  double balance = 10000;
};

Period period_of(const Json& body) {
  Period p;
  p.from = time_field(body, "from");
  p.to = time_field(body, "to");
  p.from -= p.from % kMinuteMs;
  if (p.to <= p.from) throw ValidationError("结束时间必须晚于开始时间");
  if (p.to - p.from > kMaxPeriodMs) throw ValidationError("回测区间最长 400 天");
  if (body.contains("balance")) {
    if (!body["balance"].is_number() || !(body["balance"].get<double>() > 0)) throw ValidationError("初始资金必须是正数");
    p.balance = body["balance"].get<double>();
  }
  return p;
}

// The account's configuration document as the worker would read it.
Json account_document(RequestContext& context) {
  const auto path = context.app.account_root(context) / "orvo.json";
  Json document = read_json(path, Json());
  if (!document.is_object() || !document.contains("symbols") || !document["symbols"].is_object()) {
    throw ValidationError("当前账户没有可回测的交易对配置");
  }
  return document;
}

// A template's rules laid over a contract's configuration.
Json with_template(RequestContext& context, Json config, const Json& body) {
  if (!body.contains("template_id") || body["template_id"].is_null() || body["template_id"] == "") return config;
  if (!body["template_id"].is_string()) throw ValidationError("模板不存在");
  auto db = context.app.db();
  for (const Json& row : list_templates(*db)) {
    if (row.value("id", "") != body["template_id"].get<std::string>()) continue;
    for (auto it = row["rules"].begin(); it != row["rules"].end(); ++it) config[it.key()] = it.value();
    return config;
  }
  throw ValidationError("模板不存在");
}

std::vector<MarketData> cached_markets(const std::filesystem::path& data_dir, const std::vector<std::string>& symbols,
                                       const Period& p) {
  std::vector<MarketData> markets;
  for (const std::string& symbol : symbols) {
    CachedHistory cached = read_history(data_dir, symbol, p.from, p.to);
    if (cached.candles.empty() || cached.instrument.is_null()) {
      throw ValidationError(symbol + " 没有该时段的历史K线，请先运行 Harbrook history fetch");
    }
    MarketData m;
    m.inst_id = symbol;
    m.instrument = std::move(cached.instrument);
    m.funding = std::move(cached.funding);
    m.candles = dense_minutes(cached.candles, p.from, p.to, m.gaps);
    markets.push_back(std::move(m));
  }
  return markets;
}

// The run's charts: equity and drawdown, price and notional per contract, and
// the filled orders as marks.
Json chart_data(const BacktestResult& r, const Json& document) {
  Json curve{{"ts", Json::array()}, {"equity", Json::array()}, {"drawdown", Json::array()}};
  Json price = Json::object(), notional = Json::object(), marks = Json::object(), caps = Json::object();
  for (const auto& s : r.symbols) {
    price[s] = Json::array();
    notional[s] = Json::array();
    marks[s] = Json::array();
    caps[s] = document["symbols"][s].value("cwsx", Json(0));
  }
  for (const CurvePoint& p : r.curve) {
    curve["ts"].push_back(p.ts / 1000);
    curve["equity"].push_back(std::round(p.equity * 100) / 100);
    curve["drawdown"].push_back(std::round(p.drawdown * 1e6) / 1e4);  // percent
    for (const auto& s : r.symbols) {
      price[s].push_back(p.price.at(s));
      notional[s].push_back(std::round(p.notional.at(s) * 100) / 100);
    }
  }
  for (const ReplayOrder& o : r.orders) {
    if (!o.fill_time) continue;
    const char* kind = o.opening ? "layer" : o.pnl > 0 ? "take_profit" : "loss";
    marks[o.inst_id].push_back(Json{{"t", o.fill_time / 1000}, {"price", o.fill_px}, {"kind", kind}, {"layer", o.layer},
                                    {"side", o.side}, {"pos_side", o.pos_side}});
  }
  curve["price"] = price;
  curve["notional"] = notional;
  curve["marks"] = marks;
  curve["caps"] = caps;
  return curve;
}

Response list_jobs(RequestContext& context) { return json_answer(Json{{"jobs", jobs(context.app).list()}}); }

Response start_run(RequestContext& context) {
  const Json body = context.body();
  const Period p = period_of(body);
  const Json& listed = body.contains("symbols") ? body["symbols"] : Json();
  if (!listed.is_array() || listed.empty() || listed.size() > kMaxRunSymbols) throw ValidationError("请选择 1 到 10 个交易对");
  Json document = account_document(context);
  Json chosen = Json::object();
  std::vector<std::string> symbols;
  for (const Json& s : listed) {
    if (!s.is_string() || !document["symbols"].contains(s.get<std::string>())) throw ValidationError("交易对不在当前账户配置中");
    const std::string symbol = s.get<std::string>();
    if (chosen.contains(symbol)) throw ValidationError("交易对重复");
    chosen[symbol] = with_template(context, document["symbols"][symbol], body);
    symbols.push_back(symbol);
  }
  document["symbols"] = chosen;
  const auto data_dir = context.app.data_dir();
  std::string label;
  for (const auto& s : symbols) label += (label.empty() ? "" : ", ") + s;
  Json request{{"symbols", listed}, {"from", format_time(p.from)}, {"to", format_time(p.to)}, {"balance", p.balance},
               {"template_id", body.value("template_id", Json())}};
  const std::string id = jobs(context.app).start(
      "run", label, request, context.app.now(),
      [data_dir, document, symbols, p](const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
                                        std::string& csv) {
        BacktestOptions options;
        options.balance = p.balance;
        options.cancel = &cancel;
        options.curve_points = kCurvePoints;
        options.progress = [&](size_t done, size_t total) { progress(total ? static_cast<double>(done) / total : 1); };
        const BacktestResult result = run_backtest(document, cached_markets(data_dir, symbols, p), options);
        csv = orders_csv(result);
        return Json{{"summary", summary_json(result)}, {"charts", chart_data(result, document)}};
      });
  return json_answer(Json{{"ok", true}, {"id", id}, {"message", "回测已开始"}});
}

Response start_sweep(RequestContext& context) {
  const Json body = context.body();
  const Period p = period_of(body);
  const std::string symbol = body.value("symbol", "");
  Json document = account_document(context);
  if (symbol.empty() || !document["symbols"].contains(symbol)) throw ValidationError("交易对不在当前账户配置中");
  const std::string revision = signature(document);
  const Json config = with_template(context, document["symbols"][symbol], body);
  std::vector<SweepParameter> parameters;
  const Json& listed = body.contains("parameters") ? body["parameters"] : Json();
  if (!listed.is_array()) throw ValidationError("请选择 1 到 3 个参数");
  for (const Json& item : listed) {
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("values") ||
        !item["values"].is_array()) {
      throw ValidationError("参数格式无效");
    }
    SweepParameter parameter{item["path"].get<std::string>(), {}};
    for (const Json& v : item["values"]) parameter.values.push_back(v);
    parameters.push_back(std::move(parameter));
  }
  std::vector<SweepRow> rows;
  try {
    rows = sweep_rows(config, parameters);
  } catch (const BacktestRefusal& e) {
    throw ValidationError(e.what());
  }
  Json base = document;
  base["symbols"] = Json{{symbol, config}};
  const auto data_dir = context.app.data_dir();
  Json request{{"symbol", symbol},        {"from", format_time(p.from)}, {"to", format_time(p.to)},
               {"balance", p.balance},    {"parameters", listed},        {"revision", revision},
               {"template_id", body.value("template_id", Json())}};
  const std::string id = jobs(context.app).start(
      "sweep", symbol + " × " + std::to_string(rows.size()), request, context.app.now(),
      [data_dir, base, symbol, p, rows](const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
                                        std::string&) mutable {
        BacktestOptions options;
        options.balance = p.balance;
        options.cancel = &cancel;
        const auto markets = cached_markets(data_dir, {symbol}, p);
        run_sweep(base, symbol, markets, rows, options, 0,
                  [&](size_t done, size_t total) { progress(static_cast<double>(done) / total); });
        Json out = Json::array();
        for (const SweepRow& row : rows) {
          out.push_back(Json{{"values", row.values}, {"config", row.config}, {"summary", row.summary},
                             {"error", row.error}, {"pareto", row.pareto}});
        }
        return Json{{"rows", out}};
      });
  return json_answer(Json{{"ok", true}, {"id", id}, {"message", "参数扫描已开始"}});
}

Response get_job(RequestContext& context) {
  Json job = jobs(context.app).get(context.param("job_id"));
  if (job.is_null()) throw HttpError(404, "回测记录不存在");
  return json_answer(job);
}

Response cancel_job(RequestContext& context) {
  if (!jobs(context.app).cancel(context.param("job_id"))) throw ConflictError("回测已结束或不存在");
  return json_answer(Json{{"ok", true}, {"message", "已请求取消"}});
}

Response job_orders(RequestContext& context) {
  const std::string id = context.param("job_id");
  std::string csv = jobs(context.app).csv(id);
  if (csv.empty()) throw HttpError(404, "没有可下载的委托");
  Response response;
  response.body = std::move(csv);
  response.set_header("Content-Type", "text/csv; charset=utf-8");
  response.set_header("Content-Disposition", "attachment; filename=\"backtest-" + id + "-orders.csv\"");
  response.set_header("Cache-Control", "no-store");
  return response;
}

}  // namespace

void install_backtest_routes(App& app) {
  if (!app.backtests) app.backtests = std::make_shared<BacktestJobs>();
  app.router().add("GET", "/api/backtests", "backtests", list_jobs);
  app.router().add("POST", "/api/backtests", "backtest_start", start_run);
  app.router().add("POST", "/api/backtests/sweeps", "backtest_sweep", start_sweep);
  app.router().add("GET", "/api/backtests/<job_id>", "backtest", get_job);
  app.router().add("POST", "/api/backtests/<job_id>/cancel", "backtest_cancel", cancel_job);
  app.router().add("GET", "/api/backtests/<job_id>/orders.csv", "backtest_orders", job_orders);
}

}  // namespace harbrook::console
