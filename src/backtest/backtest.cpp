#include "backtest/backtest.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config_schema.h"
#include "core/quantities.h"
#include "engine/flotilla.h"
#include "engine/instrument_check.h"

namespace harbrook::backtest {
namespace {

// The engine's loggers of a backtest: nothing is written anywhere; the error
// log keeps its last lines in memory to explain a trader that could not be built.
EngineLoggers memory_loggers(std::shared_ptr<spdlog::sinks::ringbuffer_sink_st>& errors) {
  auto null_sink = std::make_shared<spdlog::sinks::null_sink_st>();
  errors = std::make_shared<spdlog::sinks::ringbuffer_sink_st>(16);
  errors->set_pattern("%v");
  EngineLoggers logs;
  logs.main = std::make_shared<spdlog::logger>("backtest.main", null_sink);
  logs.trade = std::make_shared<spdlog::logger>("backtest.trade", null_sink);
  logs.stop = std::make_shared<spdlog::logger>("backtest.stop", null_sink);
  logs.error = std::make_shared<spdlog::logger>("backtest.error", errors);
  for (auto* logger : {&logs.main, &logs.trade, &logs.stop}) (*logger)->set_level(spdlog::level::off);
  logs.error->set_level(spdlog::level::err);
  return logs;
}

// The worker's trader with one read left out: when the position is exactly the
// one its records expect, the ledger looks through up to ten pages of fills
// history every 30 s for entries placed by someone other than the strategy.
// In a replay every order is the strategy's own, so that scan can only find
// nothing; reading the growing history once a minute would cost more than all
// the rest of the pass. Any other case runs the real scan.
class ReplayTrader : public SymbolTrader {
 public:
  using SymbolTrader::SymbolTrader;
  Json plan_external_entries(const SideAmounts& actual, const SideAmounts& expected) override {
    if (same_quantity(actual.long_side, expected.long_side) && same_quantity(actual.short_side, expected.short_side)) {
      return Json();
    }
    return SymbolTrader::plan_external_entries(actual, expected);
  }
};

bool follows_analysis(const Json& config) {
  return config.is_object() && config.contains("analysis_source") && config["analysis_source"] == "ai";
}

struct Flags {
  bool in_position = false, block_long = false, block_short = false, trade_blocked = false;
};

Flags flags_of(const SymbolTrader& t) {
  return Flags{t.in_position, t.stop_block_long, t.stop_block_short, t.stop_trade_blocked};
}

double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

Json configuration_of(const Json& document) {
  if (!document.is_object()) throw BacktestRefusal("配置文件不是 JSON 对象");
  if (document.contains("format")) {
    if (!document.contains("config") || !document["config"].is_object()) throw BacktestRefusal("导出文件缺少 config");
    return document["config"];
  }
  return document;
}

BacktestResult run_backtest(const Json& configuration, std::vector<MarketData> markets, const BacktestOptions& options) {
  Json document = configuration;
  if (!document.contains("symbol_delay")) document["symbol_delay"] = 0.5;
  try {
    validate_config(document);
  } catch (const std::exception& e) {
    throw BacktestRefusal(std::string("配置无效: ") + e.what());
  }
  // Only the named contracts, each switched on.
  Json symbols = Json::object();
  BacktestResult result;
  for (const MarketData& m : markets) {
    if (!document["symbols"].contains(m.inst_id)) throw BacktestRefusal(m.inst_id + " 不在配置中");
    Json config = document["symbols"][m.inst_id];
    if (follows_analysis(config)) {
      throw BacktestRefusal(m.inst_id + " 跟随 AI 分析（analysis_source=ai），没有可回放的历史分析，无法回测");
    }
    config["entrading"] = true;
    symbols[m.inst_id] = config;
    result.symbols.push_back(m.inst_id);
    if (m.candles.empty()) throw BacktestRefusal(m.inst_id + " 所选时段没有K线");
    result.per_symbol[m.inst_id].gaps = m.gaps;
  }
  if (markets.empty()) throw BacktestRefusal("没有要回测的交易对");
  document["symbols"] = symbols;
  std::vector<Json> instruments;
  for (const MarketData& m : markets) instruments.push_back(m.instrument);

  auto replay = std::make_shared<ReplayExchange>(std::move(markets), options.balance, options.costs);
  result.balance = options.balance;
  result.minutes = replay->minutes();
  result.from = replay->minute_ts(0);
  result.to = replay->minute_ts(replay->minutes() - 1) + kMinuteMs;

  ClockScope scope(replay->clock());
  replay->advance(0);

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_st> errors;
  EngineContext context;
  context.mode = "backtest";
  context.flag = "1";
  context.memory_state = std::make_shared<Json>(Json::object());
  context.config_document = std::make_shared<const Json>(document);
  context.logs = memory_loggers(errors);
  ExchangeClients clients{replay, replay, replay};
  Flotilla::TraderFactory factory;
  if (!options.exact_ledger_scans) {
    factory = [](const EngineContext& c, const std::string& symbol, const Json& config, ExchangeClients x) {
      return std::make_shared<ReplayTrader>(c, symbol, config, std::move(x));
    };
  }
  Flotilla engine(context, clients, factory);
  for (size_t i = 0; i < result.symbols.size(); ++i) {
    const std::string& symbol = result.symbols[i];
    const auto trader = engine.trader(symbol);
    if (!trader) {
      const auto lines = errors->last_formatted();
      throw BacktestRefusal(lines.empty() ? symbol + " 无法创建交易对象" : lines.back());
    }
    try {
      validate_instrument(*trader, instruments[i]);
    } catch (const std::exception& e) {
      throw BacktestRefusal(e.what());
    }
  }

  std::vector<std::shared_ptr<SymbolTrader>> traders;
  std::vector<Flags> flags;
  for (const auto& symbol : result.symbols) {
    traders.push_back(engine.trader(symbol));
    flags.push_back(flags_of(*traders.back()));
  }

  const size_t total = replay->minutes();
  const size_t report_every = std::max<size_t>(1, total / 200);
  const size_t sample_every = options.curve_points ? std::max<size_t>(1, total / options.curve_points) : 0;
  double peak = options.balance;
  for (size_t minute = 0; minute < total; ++minute) {
    if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
      result.cancelled = true;
      break;
    }
    if (minute > 0) replay->advance(minute);
    if (replay->liquidated()) break;
    for (size_t i = 0; i < traders.size(); ++i) {
      SymbolTrader& t = *traders[i];
      SymbolSummary& summary = result.per_symbol[t.symbol];
      try {
        if (!t.pending_config.is_null() && !t.in_position && t.sleep_until <= epoch_seconds()) {
          t.update_config(t.pending_config);
        }
        t.trade_logic();
        if (!t.last_error.empty()) ++summary.errors;
      } catch (const std::exception& e) {
        t.last_error = e.what();
        ++summary.errors;
      }
      const Flags now = flags_of(t);
      Flags& before = flags[i];
      const int locks = (now.block_long && !before.block_long) + (now.block_short && !before.block_short) +
                        (now.trade_blocked && !before.trade_blocked);
      summary.risk_locks += locks;
      if ((now.block_long && !before.block_long) || (now.block_short && !before.block_short)) ++summary.stop_losses;
      before = now;
      summary.max_layers = std::max(summary.max_layers, t.in_position ? t.layer_idx + 1 : 0);
      summary.max_notional = std::max(summary.max_notional, replay->notional(t.symbol));
    }
    const double equity = replay->equity();
    peak = std::max(peak, equity);
    const double drawdown = peak > 0 ? (peak - equity) / peak : 0;
    result.max_drawdown = std::max(result.max_drawdown, drawdown);
    if (sample_every && (minute % sample_every == 0 || minute + 1 == total)) {
      CurvePoint point;
      point.ts = replay->minute_ts(minute);
      point.equity = equity;
      point.drawdown = drawdown;
      for (const auto& t : traders) {
        point.price[t->symbol] = replay->price(t->symbol);
        point.notional[t->symbol] = replay->notional(t->symbol);
        point.layers[t->symbol] = t->in_position ? t->layer_idx + 1 : 0;
      }
      result.curve.push_back(std::move(point));
    }
    if (options.progress && (minute % report_every == 0)) options.progress(minute, total);
  }
  if (options.progress && !result.cancelled) options.progress(total, total);

  result.final_equity = replay->equity();
  result.liquidated = replay->liquidated();
  result.liquidated_at = replay->liquidated_at();
  if (result.liquidated) result.max_drawdown = std::max(result.max_drawdown, peak > 0 ? (peak - result.final_equity) / peak : 0);
  result.orders = replay->orders();
  for (const auto& symbol : result.symbols) {
    SymbolSummary& s = result.per_symbol[symbol];
    s.fees = replay->fees(symbol);
    s.funding = replay->funding(symbol);
  }
  for (const ReplayOrder& order : result.orders) {
    SymbolSummary& s = result.per_symbol[order.inst_id];
    ++s.orders;
    if (order.opening && order.fill_time && order.layer == 0) ++s.cycles;
    if (!order.opening && order.fill_time && order.pnl > 0) ++s.take_profits;
  }
  return result;
}

Json summary_json(const BacktestResult& r) {
  Json out = Json::object();
  out["from"] = format_time(r.from);
  out["to"] = format_time(r.to);
  out["balance"] = r.balance;
  out["final_equity"] = round_to(r.final_equity, 8);
  out["return"] = r.balance > 0 ? round_to((r.final_equity - r.balance) / r.balance, 10) : 0.0;
  out["max_drawdown"] = round_to(r.max_drawdown, 10);
  out["liquidated"] = r.liquidated;
  if (r.liquidated) out["liquidated_at"] = format_time(r.liquidated_at);
  if (r.cancelled) out["cancelled"] = true;
  out["minutes"] = r.minutes;
  Json symbols = Json::object();
  for (const auto& symbol : r.symbols) {
    const SymbolSummary& s = r.per_symbol.at(symbol);
    symbols[symbol] = Json{{"cycles", s.cycles},
                           {"take_profits", s.take_profits},
                           {"stop_losses", s.stop_losses},
                           {"risk_locks", s.risk_locks},
                           {"max_layers", s.max_layers},
                           {"max_notional", round_to(s.max_notional, 8)},
                           {"orders", s.orders},
                           {"fees", round_to(s.fees, 8)},
                           {"funding", round_to(s.funding, 8)},
                           {"gaps", s.gaps},
                           {"errors", s.errors}};
  }
  out["symbols"] = symbols;
  return out;
}

std::string orders_csv(const BacktestResult& r) {
  std::ostringstream out;
  out << "time,symbol,side,pos_side,ord_type,layer,size,price,fill_price,fee,pnl,state,cl_ord_id\n";
  for (const ReplayOrder& o : r.orders) {
    out << format_time(o.time) << ',' << o.inst_id << ',' << o.side << ',' << o.pos_side << ',' << o.ord_type << ','
        << (o.layer >= 0 ? std::to_string(o.layer) : std::string(o.opening ? "" : "all")) << ',' << okx_number(o.sz)
        << ',' << (o.ord_type == "limit" ? okx_number(o.px) : "") << ','
        << (o.fill_time ? okx_number(o.fill_px) : "") << ',' << okx_number(round_to(o.fee, 8)) << ',' << okx_number(round_to(o.pnl, 8)) << ','
        << o.state << ',' << o.cl_ord_id << '\n';
  }
  return out.str();
}

}  // namespace harbrook::backtest
