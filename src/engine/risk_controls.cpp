// Risk controls of the trader: the position limit `cwsx` on new entries
// (refuse, or shrink to the contract step when shrink_to_limit is true), the
// stop loss at zsd/zsk once the real position has reached the limit, the two
// risk locks it sets, and the manual-flat check. Every decision rests on a
// fresh position snapshot; a position that cannot be established never leads
// to an order.

#include <spdlog/spdlog.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "engine/order_texts.h"
#include "engine/symbol_trader.h"
#include "ledger/order_answer.h"

namespace harbrook {
namespace {

using order_texts::side_text;
using order_texts::two_decimals;

// The share of cwsx the real notional must reach before a stop loss executes.
constexpr double POSITION_LIMIT_NEAR_RATIO = 1.0;
constexpr double kNotionalEpsilon = 1e-9;
constexpr double kPositionEpsilon = 1e-9;

constexpr const char* kEntryLimitKey = "entry_limit";
constexpr const char* kStopNotionalKey = "stop_notional";

std::string other_side(const std::string& side) { return side == "long" ? "short" : "long"; }

// An instrument field as an exact decimal (numbers through their shortest text).
std::optional<Decimal> decimal_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return std::nullopt;
  const Json& value = record[key];
  if (value.is_number() && !value.is_boolean()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return Decimal::from_double(d);
  }
  if (value.is_string()) return Decimal::parse(value.get<std::string>());
  return std::nullopt;
}

bool shrink_enabled(const Json& config) {
  if (!config.is_object()) return false;
  auto it = config.find("shrink_to_limit");
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool SymbolTrader::_would_exceed_position_limit(const std::string& side, double size, double price) {
  if (!(cwsx > 0)) return false;
  const auto snapshot = _get_actual_position_snapshot(side);
  if (!snapshot) {
    _log_throttled(kEntryLimitKey, fmt::format("{} 无法确认真实名义仓位，本轮不新开/加仓", symbol), 60, "trade");
    return true;
  }
  double current = snapshot->notional;
  // Parked cycles and enrolled inventory hold the other side too; the limit
  // then covers the whole contract.
  const bool parked = parked_cycles.is_array() && !parked_cycles.empty();
  if (parked || external_inventory_enabled()) {
    const auto other = _get_actual_position_snapshot(other_side(side));
    if (!other) return true;
    current += other->notional;
  }
  const double projected = current + std::fabs(size) * _position_unit_notional(snapshot, price);
  if (projected > cwsx + kNotionalEpsilon) {
    _log_throttled(kEntryLimitKey,
                   fmt::format("{} 预计名义仓位 {} 超过 cwsx {}，本轮不新开/加仓", symbol,
                               number_text(two_decimals(projected)), number_text(two_decimals(cwsx))),
                   60, "trade");
    return true;
  }
  return false;
}

double SymbolTrader::_entry_size(const std::string& side, double planned, double price) {
  if (!shrink_enabled(config)) return _would_exceed_position_limit(side, planned, price) ? 0 : planned;
  if (!(cwsx > 0)) return planned;

  const auto mine = _get_actual_position_snapshot(side);
  const auto other = _get_actual_position_snapshot(other_side(side));
  if (!mine || !other) {
    _log_throttled(kEntryLimitKey, fmt::format("{} 无法确认双向仓位，本轮不缩量下单", symbol), 600, "trade", "unknown");
    return 0;
  }

  constexpr const char* kBadSpec = "缩量下单缺少有效合约规格";
  if (!instrument.is_object() || instrument.value("ctType", Json()) != Json("linear")) throw ValidationError(kBadSpec);
  const std::optional<Decimal> face = decimal_field(instrument, "ctVal");
  if (!face || face->sign() <= 0) throw ValidationError(kBadSpec);
  std::optional<Decimal> multiplier = decimal_field(instrument, "ctMult");
  if (!multiplier || multiplier->sign() <= 0) multiplier = Decimal(1);

  const Decimal remaining =
      Decimal::from_double(cwsx) - Decimal::from_double(mine->notional) - Decimal::from_double(other->notional);
  const Decimal unit = Decimal::from_double(price) * *face * *multiplier;
  const double size = fit_entry_size(Json(planned), Json(remaining.plain_text()), Json(unit.plain_text()),
                                     instrument.value("lotSz", Json()), instrument.value("minSz", Json()));
  if (size < planned) {
    _log_throttled(kEntryLimitKey,
                   fmt::format("{} 名义额度不足：计划 {} 张，本轮按合约步长缩量为 {} 张", symbol, number_text(planned),
                               number_text(size)),
                   600, "trade", size > 0 ? "shrunk" : "skipped");
  }
  return size;
}

bool SymbolTrader::_stop_price_hit(const std::string& side, double price) const {
  if (side == "long") return zsd > 0 && price <= zsd;
  if (side == "short") return zsk > 0 && price >= zsk;
  return false;
}

bool SymbolTrader::_stop_blocked(const std::string& side) const {
  if (side == "long") return stop_block_long;
  if (side == "short") return stop_block_short;
  return false;
}

bool SymbolTrader::_entry_blocked_by_stop(const std::string& side, double /*price*/) const {
  return stop_trade_blocked || _stop_blocked(side);
}

std::pair<bool, std::optional<SymbolTrader::PositionSnapshot>> SymbolTrader::_stop_position_ready(
    const std::string& side, double /*price*/, std::optional<PositionSnapshot> snapshot) {
  if (!(cwsx > 0)) return {true, snapshot};
  if (!snapshot) snapshot = _get_actual_position_snapshot(side);
  if (!snapshot) {
    _log_throttled(kStopNotionalKey, fmt::format("{} 已触碰止损价，但无法确认真实名义仓位，本轮暂不执行止损", symbol),
                   60, "stop");
    return {false, snapshot};
  }
  if (snapshot->notional + kNotionalEpsilon < cwsx * POSITION_LIMIT_NEAR_RATIO) {
    _log_throttled(kStopNotionalKey,
                   fmt::format("{} 已触碰止损价，但名义仓位 {} 未达到 cwsx {}，暂不止损并允许继续加仓", symbol,
                               number_text(two_decimals(snapshot->notional)), number_text(two_decimals(cwsx))),
                   60, "stop");
    return {false, snapshot};
  }
  return {true, snapshot};
}

bool SymbolTrader::_handle_stop_loss(double price, double /*base_size*/) {
  if (!in_position || !_stop_price_hit(position_side, price)) return false;
  const std::string side = position_side;
  auto [ready, snapshot] = _stop_position_ready(side, price, _get_actual_position_snapshot(side));
  if (!ready) return false;
  if (!snapshot) {
    // Without a limit the readiness test passes on price alone; the position
    // itself must still be established before anything is closed.
    _log_throttled(kStopNotionalKey, fmt::format("{} 已触碰止损价，但无法确认真实名义仓位，本轮暂不执行止损", symbol),
                   60, "stop");
    return false;
  }

  if (!_cancel_pending_exit_order("触发止损")) return true;
  // The take-profit order filled in full before the cancel reached it: the
  // cycle ended as a take profit and there is nothing left to stop out.
  if (!in_position) return true;

  if (snapshot->pos <= kPositionEpsilon) {
    _reset_position_state();
    position_side = trade_mode;
    sleep_until = 0;
    _save_strategy_state();
    log_warning(*context_.logs.stop, fmt::format("{} 触发止损时真实仓位已不存在，已清空策略状态", symbol));
    return false;
  }
  const double close_size = active_size();
  if (!(close_size > 0)) {
    _reset_position_state();
    position_side = trade_mode;
    sleep_until = 0;
    _save_strategy_state();
    log_warning(*context_.logs.stop, fmt::format("{} 触发止损但平仓数量为 0，已清空策略状态", symbol));
    return false;
  }

  const std::string key = side == "long" ? "zsd" : "zsk";
  _close_position_size(side, close_size, fmt::format("触发 {} 止损价 {}", key, number_text(price)));
  _set_stop_block(side, price, "持仓到达仓位上限并执行止损");
  _set_stop_trade_block(side, price, snapshot->notional);
  _reset_after_exit(0);
  commit_cycle_execution();
  return true;
}

bool SymbolTrader::_handle_manual_flat() {
  if (!in_position) return false;
  const auto size = _get_actual_position_size(position_side);
  if (!size) return true;
  if (*size > kPositionEpsilon) return false;

  if (!_cancel_pending_exit_order("检测到手动平仓")) return true;
  if (!in_position) return false;  // the take-profit order closed it: the cycle ended as a take profit
  const std::string old_side = position_side;
  _reset_position_state();
  position_side = trade_mode;
  sleep_until = 0;
  _save_strategy_state();
  log_warning(*context_.logs.trade,
              fmt::format("{} 检测到真实{}仓位已不存在，按手动平仓处理；已清空分层状态，准备按当前方向 {} 重新开仓", symbol,
                          side_text(old_side), trade_mode));
  return false;
}

void SymbolTrader::_close_position_size(const std::string& side, double size, const std::string& reason) {
  const std::string side_name = side_text(side);
  const std::string action = reason + "平" + side_name;
  Json order = {{"side", close_order_side(side)}, {"posSide", side}, {"ordType", "market"}, {"sz", quantity_text(Json(size))}};
  const Json answer = _place_order(action, symbol, std::move(order));
  _ensure_order_ok(answer, action);
  log_warning(*context_.logs.stop, fmt::format("{} {}，市价平掉{} @ {} 数量 {}", symbol, reason, side_name,
                                               number_text(last_price), quantity_text(Json(size))));
}

void SymbolTrader::_set_stop_block(const std::string& side, double price, const std::string& reason) {
  if (side != "long" && side != "short") return;
  bool& flag = side == "long" ? stop_block_long : stop_block_short;
  if (flag) return;
  flag = true;
  _save_strategy_state();
  const std::string side_name = side_text(side);
  log_warning(*context_.logs.stop,
              fmt::format("{} {}触发止损锁，停止继续开{}: price={}, stop={}, reason={}", symbol, side_name, side_name,
                          number_text(price), number_text(side == "long" ? zsd : zsk), reason));
}

void SymbolTrader::_set_stop_trade_block(const std::string& side, double price, double notional) {
  stop_trade_blocked = true;
  _save_strategy_state();
  log_warning(*context_.logs.stop,
              fmt::format("{} {}已按仓位上限止损，暂停该交易对继续交易，等待操作者明确解除风控锁: price={}, notional={}, "
                          "cwsx={}",
                          symbol, side_text(side), number_text(price), number_text(two_decimals(notional)),
                          number_text(two_decimals(cwsx))));
}

}  // namespace harbrook
