// Order execution of the trader: the one sending step every order goes
// through, the answer check, the client order ids of the combined take-profit
// order, and opening and closing layers. Layers change only after an accepted
// (and, for a guarded trader, confirmed) answer.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "analysis/entry_gate.h"
#include "analysis/source.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "core/strategy_order.h"
#include "engine/order_texts.h"
#include "engine/symbol_trader.h"
#include "exchange/okx_client.h"
#include "ledger/order_answer.h"

namespace harbrook {
namespace {

using order_texts::side_text;

constexpr std::int64_t kClientIdModulus = 1000000000000;  // 10^12
constexpr std::size_t kClientIdMaxLength = 32;

std::string text_field(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

ExchangeApi& client_of(const std::shared_ptr<ExchangeApi>& api, const std::string& symbol) {
  if (!api) throw ConflictError(symbol + " 未配置交易所客户端");
  return *api;
}

}  // namespace

Json SymbolTrader::_place_order(const std::string& action, const std::string& inst_id, Json order) {
  ExchangeApi& client = client_of(trade_api, symbol);
  const bool guarded = guarded_inventory();
  order["instId"] = inst_id;
  order["tdMode"] = "cross";
  order["tag"] = kEngineTag;
  if (!order.contains("stpMode")) order["stpMode"] = "cancel_maker";
  const bool market = text_field(order, "ordType") == "market";

  if (external_inventory_enabled() && market) {
    check_cycle_positions();
    const std::string pos_side = text_field(order, "posSide");
    if (text_field(order, "side") == close_order_side(pos_side)) {
      const double size = positive_decimal(order.value("sz", Json())).to_double();
      if (size - active_size() > kQuantityTolerance) throw ConflictError("禁止新策略平掉旧仓数量");
    }
  }
  if (guarded) order["stpMode"] = "cancel_taker";
  // The guard (with its ORVOR id) is saved before anything leaves the process,
  // so a crash after sending blocks the contract instead of repeating the order.
  if (guarded && market) begin_cycle_execution(action, order);

  Json answer;
  try {
    answer = client.place_order(order);
  } catch (const StpModeUnsupportedError&) {
    // Without stpMode a new order could trade against an older resting order
    // of this account; only traders without such orders may go on without it.
    if (guarded) throw ConflictError("当前 SDK 不支持保护旧挂单所需的 stpMode，禁止降级下单");
    log_warning(*context_.logs.main,
                fmt::format("{} 当前 OKX SDK 不支持 stpMode，{} 已移除 stpMode 后重试", symbol, action));
    order.erase("stpMode");
    answer = client.place_order(order);
  }

  if (guarded && market && rate_limited_answer(0, answer)) {
    // Refused for the request rate before the exchange looked at it: nothing
    // was placed, so the guard goes and a later pass sends the order afresh
    // instead of the contract waiting for a reconciliation.
    commit_cycle_execution();
    throw ConflictError(fmt::format("{} {}：OKX 请求频率超限，订单未提交，下一轮重试", symbol, action));
  }
  if (guarded && market) confirm_cycle_execution(answer);
  return answer;
}

void SymbolTrader::_ensure_order_ok(const Json& answer, const std::string& action) const {
  ensure_order_ok(answer, action);
}

std::string SymbolTrader::_make_client_order_id(const std::string& purpose, std::int64_t now_ms) const {
  std::string contract;
  for (char c : symbol) {
    if (contract.size() == 8) break;
    if (std::isalnum(static_cast<unsigned char>(c))) contract += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const std::int64_t stamp = ((now_ms % kClientIdModulus) + kClientIdModulus) % kClientIdModulus;
  std::string id = "ORVO" + purpose + contract + std::to_string(stamp);
  if (id.size() > kClientIdMaxLength) id.resize(kClientIdMaxLength);
  return id;
}

std::string SymbolTrader::_make_client_order_id(const std::string& purpose) const {
  return _make_client_order_id(purpose, static_cast<std::int64_t>(std::floor(epoch_seconds() * 1000)));
}

bool SymbolTrader::_open_layer(int layer, double base_size, const std::optional<std::string>& requested_side) {
  if (!in_position && sleep_until > epoch_seconds()) return false;

  std::string side = requested_side.value_or(position_side.empty() ? trade_mode : position_side);
  if (side != "long" && side != "short") throw ValidationError("未知持仓方向: " + side);
  const std::string side_name = side_text(side);

  if (layer < 0 || static_cast<std::size_t>(layer) >= multipliers.size()) {
    throw ValidationError(fmt::format("{} 第{}层超出分层计划", symbol, layer));
  }
  const Json known_instrument =
      instrument.is_object() && instrument.contains("lotSz") && instrument.contains("minSz") ? instrument : Json();
  const double planned = layer_size(Json(base_size), Json(multipliers[static_cast<std::size_t>(layer)]), known_instrument);

  if (stop_trade_blocked) {
    log_info(*context_.logs.trade, fmt::format("{} 已触发止损后停交易锁，本轮不新开/加{}", symbol, side_name));
    return false;
  }
  if (!entrading) {
    log_info(*context_.logs.trade, fmt::format("{} entrading=false，本轮不新开/加{}", symbol, side_name));
    return false;
  }

  {
    const analysis::Source source(analysis::installation_data_dir());
    const Json& deciding = pending_config.is_null() ? config : pending_config;
    ai_entry_reason = analysis::entry_permission(source, symbol, deciding, side, last_price);
  }
  if (!ai_entry_reason.empty()) {
    log_info(*context_.logs.trade, fmt::format("{} {}", symbol, ai_entry_reason));
    return false;
  }

  const double size = _entry_size(side, planned, last_price);
  if (!(size > 0)) return false;

  if (entry_leverage_check) entry_leverage_check(*this);

  const std::string action = "开" + side_name;
  Json order = {{"side", open_order_side(side)}, {"posSide", side}, {"ordType", "market"}, {"sz", quantity_text(Json(size))}};
  const Json answer = _place_order(action, symbol, std::move(order));
  _ensure_order_ok(answer, action);

  // A guarded order was confirmed from the exchange: its average fill price is
  // the layer's price. Unguarded market orders take the decision price.
  const double fill_price =
      !execution_guard.is_null() && confirmed_fill_price ? *confirmed_fill_price : last_price;

  if (layer == 0) {
    layer_sizes = Json::array({size});
    in_position = true;
    position_side = side;
    fill_prices = {fill_price};
    layer_highs = {fill_price};
    layer_idx = 0;
    log_info(*context_.logs.trade, fmt::format("{} 第0层开{} @ {} 数量 {}", symbol, side_name,
                                               number_text(fill_price), number_text(size)));
  } else {
    Json sizes = Json::array();
    for (double s : active_layer_sizes()) sizes.push_back(s);
    sizes.push_back(size);
    layer_sizes = std::move(sizes);
    fill_prices.push_back(fill_price);
    layer_highs.push_back(fill_price);
    layer_idx = layer;
    log_info(*context_.logs.trade, fmt::format("{} 第{}层加{} @ {} 数量 {}", symbol, layer, side_name,
                                               number_text(fill_price), number_text(size)));
  }
  _save_strategy_state();
  commit_cycle_execution();
  return true;
}

void SymbolTrader::_close_layer(int /*layer*/, double /*base_size*/) {
  // The newest layer is the one closed, whatever index the caller computed.
  std::vector<double> sizes = active_layer_sizes();
  if (sizes.empty() || layer_idx < 0) return;
  const int index = layer_idx;
  const double size = sizes.back();
  const std::string side = position_side;
  const std::string side_name = side_text(side);
  const std::string action = fmt::format("平{}第{}层", side_name, index);

  Json order = {{"side", close_order_side(side)}, {"posSide", side}, {"ordType", "market"}, {"sz", quantity_text(Json(size))}};
  const Json answer = _place_order(action, symbol, std::move(order));
  _ensure_order_ok(answer, action);
  log_info(*context_.logs.trade, fmt::format("{} 平掉{}第{}层 @ {} 数量 {}", symbol, side_name, index,
                                             number_text(last_price), number_text(size)));

  sizes.pop_back();
  Json stored = Json::array();
  for (double s : sizes) stored.push_back(s);
  layer_sizes = std::move(stored);
  if (!fill_prices.empty()) fill_prices.pop_back();
  if (!layer_highs.empty()) layer_highs.pop_back();
  --layer_idx;
  if (layer_idx < 0) {
    _reset_after_exit(0);
  } else {
    _save_strategy_state();
  }
  commit_cycle_execution();
}

void SymbolTrader::_close_all_layers(double /*base_size*/, const std::string& reason) {
  if (!in_position) return;
  const double size = active_size();
  const std::string side = position_side;
  const std::string side_name = side_text(side);
  const std::string action = "平全部" + side_name;

  Json order = {{"side", close_order_side(side)}, {"posSide", side}, {"ordType", "market"}, {"sz", quantity_text(Json(size))}};
  const Json answer = _place_order(action, symbol, std::move(order));
  _ensure_order_ok(answer, action);
  log_info(*context_.logs.trade, fmt::format("{} {}，平掉全部{} @ {} 数量 {}", symbol, reason, side_name,
                                             number_text(last_price), number_text(size)));
  _reset_after_exit(0);
  commit_cycle_execution();
}

double SymbolTrader::_avg_cost() const {
  if (fill_prices.empty()) return 0;
  const std::vector<double> sizes = active_layer_sizes();
  const std::size_t n = std::min(sizes.size(), fill_prices.size());
  double weighted = 0;
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    weighted += fill_prices[i] * sizes[i];
    total += sizes[i];
  }
  return weighted / std::max(total, 1e-12);
}

}  // namespace harbrook
