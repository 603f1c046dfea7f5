// One decision pass of a trader: records brought in line with the exchange,
// candles read, direction decided, then at most one trading action.
//
// The order of the steps is the order of precedence: following the combined
// take-profit order, a manual close, the stop loss, a direction switch, a new
// cycle, the per-layer take profit, an added layer, the combined take-profit
// order. One order per pass, except that a direction switch may close all
// layers and open the new cycle, and a manual close or a take-profit fill
// without pause may be followed by a new cycle, in the same pass.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "engine/decision_cycle.h"
#include "engine/error_kind.h"
#include "engine/martingale_plan.h"
#include "engine/symbol_trader.h"
#include "exchange/leverage_control.h"

namespace harbrook {
namespace {

constexpr double kReversalThreshold = 0.0005;
constexpr double kDivisorFloor = 1e-12;
constexpr double kDefaultBaseSize = 0.1;

std::string side_text(const std::string& side) { return side == "long" ? "多单" : "空单"; }

void trade_step(SymbolTrader& t, double price, double base_size, double zy);

}  // namespace

// The nearest value with `decimals` fractional digits, exact halves to the
// even digit. printf rounds the double's exact binary value correctly in the
// default rounding mode, which is what this needs.
double round_price(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 17);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return std::strtod(text, nullptr);
}

void SymbolTrader::trade_logic() {
  // Preparation: errors leave the pass and reach the worker, which gates the
  // contract again before its next pass.
  last_error.clear();
  if (guarded_inventory() || !execution_guard.is_null()) {
    sync_parked_cycles();
  } else if (_has_pending_exit_order()) {
    _sync_pending_exit_order();
  }
  check_cycle_positions();
  if (!pending_config.is_null() && !in_position && sleep_until <= epoch_seconds()) update_config(pending_config);
  if (!in_position && sleep_until > epoch_seconds()) return;

  const double base_size = config_number(config, "sz", kDefaultBaseSize);
  const double zy = config_number(config, "zy", tp_ratio);

  if (!update_kline("3m")) return;
  if (!update_kline("15m")) return;
  const double price = last_price;
  _refresh_trade_mode(price);

  try {
    trade_step(*this, price, base_size, zy);
  } catch (const LeverageError& e) {
    last_error = e.what();
    log_error(*context_.logs.main, symbol + " 执行交易出错: " + e.what());
    log_error(*context_.logs.error, symbol + " 执行交易出错: " + e.what());
  } catch (const std::exception& e) {
    last_error = "交易执行失败: " + error_kind(e) + "，请检查错误日志";
    log_error(*context_.logs.main, symbol + " 执行交易出错: " + e.what());
    log_error(*context_.logs.error, symbol + " 执行交易出错: " + e.what());
  }
}

namespace {

// The guarded section of the pass (its errors are caught by trade_logic).
void trade_step(SymbolTrader& t, double price, double base_size, double zy) {
  // Waiting on the combined take-profit order: only a manual close and the
  // stop loss may act; a fill without pause leaves the trader flat and goes on.
  if (t.in_position && t._sync_pending_exit_order()) {
    if (t.in_position) {
      if (t._handle_manual_flat()) return;
      if (t._handle_stop_loss(price, base_size)) return;
    }
    if (t.in_position || t.sleep_until > epoch_seconds()) return;
  }

  if (t.in_position && t._handle_manual_flat()) return;
  if (t.in_position && t._handle_stop_loss(price, base_size)) return;
  if (t.in_position && t.position_side != t.trade_mode) {
    t._close_all_layers(base_size, "区间方向切换到 " + t.trade_mode);
  }

  if (!t.in_position) {
    if (!t.entrading) return;
    if (t._entry_blocked_by_stop(t.trade_mode, price)) return;
    t._open_layer(0, base_size, t.trade_mode);
    return;
  }

  // A layer record that cannot be read whole never leads to an order.
  const int i = t.layer_idx;
  const size_t layer = static_cast<size_t>(i);
  if (i < 0 || layer >= t.layer_highs.size() || layer >= t.fill_prices.size() || layer >= t.multipliers.size() ||
      t.intervals.size() != t.multipliers.size() || !(t.fill_prices[layer] > 0) ||
      (t.position_side != "long" && t.position_side != "short")) {
    throw ValidationError(t.symbol + " 策略分层状态无效，请先对账");
  }
  const std::string side = t.position_side;
  const bool is_long = side == "long";

  t.layer_highs[layer] = is_long ? std::max(t.layer_highs[layer], price) : std::min(t.layer_highs[layer], price);
  t._save_strategy_state();

  const double fill = t.fill_prices[layer];
  const double extreme = t.layer_highs[layer];
  const double floor_price = std::max(price, kDivisorFloor);
  const bool profit = is_long ? (price - fill) / fill >= zy : (fill - price) / fill >= zy;
  const bool reversal =
      is_long ? (extreme - price) / floor_price >= kReversalThreshold : (price - extreme) / floor_price >= kReversalThreshold;
  if (profit && reversal) {
    t._close_layer(i, base_size);
    return;
  }

  if (layer + 1 < t.multipliers.size()) {
    const double base = t.fill_prices.empty() ? price : t.fill_prices.back();
    const double need = t.intervals.at(layer);
    const bool adverse = is_long ? (base - price) / floor_price >= need : (price - base) / floor_price >= need;
    if (adverse) {
      if (!t.entrading) return;
      t._open_layer(i + 1, base_size, side);
    }
    return;
  }

  const double average = t._avg_cost();
  const double last_interval = t.intervals.back();
  const double average_floor = std::max(average, kDivisorFloor);
  const bool triggered =
      is_long ? (average - price) / average_floor >= last_interval : (price - average) / average_floor >= last_interval;
  if (!triggered) return;
  const double target = round_price(is_long ? average * (1 + t.tp_ratio) : average * (1 - t.tp_ratio), t.jgjd);
  const double size = t.active_size();
  t._place_take_profit_all(side, target, size);
  log_info(*t.context().logs.main, t.symbol + " " + side_text(side) + "最后一层挂合并限价平仓单 @ " + number_text(target) +
                                    " 数量 " + number_text(size));
}

}  // namespace

}  // namespace harbrook
