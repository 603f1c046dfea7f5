// The combined take-profit order: one resting limit order that closes every
// active layer at once. Placed (under a take-profit guard for guarded
// traders; recorded under its client id before sending for the others),
// followed on every pass, cancelled before a stop loss or after a manual
// close, and forgotten when its cycle ends. An order whose state cannot be
// read is kept and waited on; one that no longer matches its record stops
// the trader. Whatever part of it filled comes off the layers before the
// cycle goes on, whichever way the order ended.

#include <spdlog/spdlog.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "engine/order_texts.h"
#include "engine/symbol_trader.h"
#include "exchange/okx_client.h"
#include "ledger/external_inventory.h"
#include "ledger/order_answer.h"

namespace harbrook {
namespace {

// The combined take-profit order as the exchange knows it: by its order id,
// or by the client id while no order id was recorded.
Json exit_order_reference(const std::string& symbol, const std::string& ord_id, const std::string& cl_ord_id) {
  Json params = {{"instId", symbol}};
  if (!ord_id.empty()) {
    params["ordId"] = ord_id;
  } else {
    params["clOrdId"] = cl_ord_id;
  }
  return params;
}

using order_texts::code_text;
using order_texts::lower;
using order_texts::side_text;

std::string text_field(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// A price field of an order: its exact value as a double, or nullopt.
std::optional<double> price_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return std::nullopt;
  const Json& value = record[key];
  if (value.is_number() && !value.is_boolean()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  auto d = Decimal::parse(value.get<std::string>());
  if (!d) return std::nullopt;
  return d->to_double();
}

constexpr const char* kExitMismatch = "新策略止盈委托参数不一致";

// The exchange's code for an order it does not know.
constexpr const char* kOrderDoesNotExist = "51603";

bool terminal(const std::string& state) {
  return state == "filled" || state == "canceled" || state == "mmp_canceled";
}

// The limit price as sent: rounded to `decimals` places (exact halves to the
// even digit) and written positionally, never in exponent form, without
// trailing zeros after the point.
Decimal limit_price(double price, int decimals) {
  return Decimal::from_double(price).quantize(std::clamp(decimals, 0, 30)).normalized();
}

// A cancel answer that did not cancel: not a record, a `code` other than "0",
// or an item that reports its own failure (fail closed: such an order may
// still rest).
bool cancel_refused(const Json& answer) {
  if (!answer.is_object()) return true;
  if (code_text(answer) != "0") return true;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return false;
  for (const Json& item : *data) {
    if (item.is_object() && item.contains("sCode") && code_text(Json{{"code", item["sCode"]}}) != "0") return true;
  }
  return false;
}

}  // namespace

void SymbolTrader::_place_take_profit_all(const std::string& side, double requested_price, double size) {
  if (external_inventory_enabled()) check_cycle_positions();
  const std::string client_id = _make_client_order_id("TP");
  const std::string closing = close_order_side(side);
  // The price is recorded exactly as sent, so that following the order
  // compares like with like.
  const Decimal px = limit_price(requested_price, jgjd);
  const double price = px.to_double();

  if (guarded_inventory()) {
    if (!execution_guard.is_null()) throw ConflictError("上笔委托尚未确认，不能重复提交止盈单");
    execution_guard = Json{{"kind", "limit_tp"}, {"clOrdId", client_id}, {"side", closing}, {"posSide", side},
                           {"size", size},       {"price", price},       {"created_at", epoch_seconds()}};
    _save_strategy_state();
  } else {
    // Recorded under its client id before anything is sent: when the answer
    // is lost after the exchange took the order, the next pass finds the
    // order by this id instead of placing a second one.
    _clear_pending_exit_order();
    pending_exit_cl_ord_id = client_id;
    pending_exit_px = price;
    pending_exit_sz = size;
    pending_exit_created_at = epoch_seconds();
    _save_strategy_state();
  }

  const std::string action = side_text(side) + "限价止盈下单";
  Json order = {{"side", closing},        {"posSide", side},           {"ordType", "limit"},
                {"sz", quantity_text(Json(size))}, {"px", px.plain_text()}, {"clOrdId", client_id}};
  const Json answer = _place_order(action, symbol, std::move(order));
  if (rate_limited_answer(0, answer)) {
    // Refused for the request rate, unseen: no order exists under this id.
    if (!execution_guard.is_null()) {
      commit_cycle_execution();
    } else {
      _clear_pending_exit_order();
      _save_strategy_state();
    }
    throw ConflictError(symbol + " " + action + "：OKX 请求频率超限，订单未提交，下一轮重试");
  }
  _ensure_order_ok(answer, action);

  const Json& first = answer["data"][0];
  pending_exit_order_id = text_field(first, "ordId");
  const std::string answered_id = text_field(first, "clOrdId");
  pending_exit_cl_ord_id = answered_id.empty() ? client_id : answered_id;
  pending_exit_px = price;
  pending_exit_sz = size;
  pending_exit_created_at = epoch_seconds();
  pending_exit_filled = 0;
  _save_strategy_state();
  commit_cycle_execution();
}

SymbolTrader::ExitOrderRead SymbolTrader::_read_pending_exit_order() {
  if (!_has_pending_exit_order()) return {};
  const Json params = exit_order_reference(symbol, pending_exit_order_id, pending_exit_cl_ord_id);
  Json answer;
  try {
    if (!trade_api) throw ConflictError("未配置交易所客户端");
    answer = trade_api->get_order(params);
  } catch (const std::exception& e) {
    log_error(*context_.logs.error, fmt::format("{} 查询合并限价平仓单异常: {}", symbol, e.what()));
    return {};
  }
  if (answer.is_object() && answer.contains("code") && code_text(answer) != "0") {
    log_warning(*context_.logs.main,
                fmt::format("{} 查询合并限价平仓单失败，保留挂单状态: {}", symbol, inline_json(answer)));
    return {Json(), code_text(answer) == kOrderDoesNotExist};
  }
  const Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
  if (data == nullptr || !data->is_array() || data->empty()) {
    log_warning(*context_.logs.main, fmt::format("{} 查询合并限价平仓单无返回，保留挂单状态", symbol));
    return {};
  }
  return {(*data)[0], false};
}

Json SymbolTrader::_query_pending_exit_order() { return _read_pending_exit_order().order; }

double SymbolTrader::_check_pending_exit_order(const Json& order) const {
  if (!order.is_object()) throw ConflictError(kExitMismatch);
  const std::optional<double> px = price_field(order, "px");
  // Without a recorded order id the order was found by its client id, and
  // must carry that id.
  const bool same_id = pending_exit_order_id.empty()
                           ? !text_field(order, "ordId").empty() &&
                                 text_field(order, "clOrdId") == pending_exit_cl_ord_id
                           : text_field(order, "ordId") == pending_exit_order_id;
  bool same = text_field(order, "instId") == symbol && text_field(order, "posSide") == position_side && same_id &&
              text_field(order, "side") == close_order_side(position_side) &&
              text_field(order, "ordType") == "limit" && order.contains("sz") && px && pending_exit_px &&
              *px == *pending_exit_px;
  if (!same) throw ConflictError(kExitMismatch);
  if (!same_quantity(quantity(order["sz"]), pending_exit_sz)) throw ConflictError(kExitMismatch);

  const double filled = quantity(order.value("accFillSz", Json()));
  if (filled - pending_exit_sz > kQuantityTolerance) throw ConflictError("新策略止盈成交数量异常");
  if (text_field(order, "state") == "filled" && !same_quantity(filled, pending_exit_sz)) {
    throw ConflictError("新策略止盈成交状态与数量不一致");
  }
  return filled;
}

void SymbolTrader::_end_cycle_by_exit_fill() {
  log_info(*context_.logs.trade,
           fmt::format("{} 最后一层合并限价平仓单已成交 @ {} 数量 {}，休眠 {} 秒", symbol,
                       number_text(*pending_exit_px), number_text(pending_exit_sz), number_text(sjjg)));
  _reset_after_exit(sjjg);
}

void SymbolTrader::_take_exit_fill_off_layers(double filled) {
  if (!(filled > kQuantityTolerance) || !in_position) return;
  const std::vector<double> remaining = reduce_layers(active_layer_sizes(), filled);
  if (remaining.empty()) {
    _reset_position_state();
    return;
  }
  Json stored = Json::array();
  for (double s : remaining) stored.push_back(s);
  layer_sizes = std::move(stored);
  layer_idx = static_cast<int>(remaining.size()) - 1;
  if (fill_prices.size() > remaining.size()) fill_prices.resize(remaining.size());
  if (layer_highs.size() > remaining.size()) layer_highs.resize(remaining.size());
}

bool SymbolTrader::_sync_pending_exit_order() {
  if (!_has_pending_exit_order()) return false;
  const ExitOrderRead read = _read_pending_exit_order();
  if (read.absent && pending_exit_order_id.empty()) {
    // Recorded before sending and never confirmed, and the exchange knows no
    // order under its client id: it was never placed.
    log_warning(*context_.logs.trade,
                fmt::format("{} 交易所没有客户委托号 {} 的合并限价平仓单，清除未确认的挂单记录并重新等待条件", symbol,
                            pending_exit_cl_ord_id));
    _clear_pending_exit_order();
    _save_strategy_state();
    return false;
  }
  const Json& order = read.order;
  if (order.is_null()) return true;
  const double filled = _check_pending_exit_order(order);
  if (pending_exit_order_id.empty()) {
    // The placement's answer was lost: adopt the order the exchange took.
    pending_exit_order_id = text_field(order, "ordId");
    log_warning(*context_.logs.trade, fmt::format("{} 已按客户委托号 {} 找回合并限价平仓单 {}", symbol,
                                                  pending_exit_cl_ord_id, pending_exit_order_id));
    _save_strategy_state();
  }
  pending_exit_filled = filled;

  const std::string state = text_field(order, "state");
  if (state == "filled") {
    _end_cycle_by_exit_fill();
    return true;
  }
  if (state == "canceled" || state == "mmp_canceled") {
    _take_exit_fill_off_layers(filled);
    log_warning(*context_.logs.trade, fmt::format("{} 合并限价平仓单已取消，清除挂单记录并重新等待条件", symbol));
    _clear_pending_exit_order();
    _save_strategy_state();
    return false;
  }
  return true;
}

bool SymbolTrader::_cancel_pending_exit_order(const std::string& reason) {
  if (!_has_pending_exit_order()) return true;
  const Json params = exit_order_reference(symbol, pending_exit_order_id, pending_exit_cl_ord_id);
  Json answer;
  try {
    if (!trade_api) throw ConflictError("未配置交易所客户端");
    answer = trade_api->cancel_order(params);
  } catch (const std::exception& e) {
    log_error(*context_.logs.error, fmt::format("{} 取消合并限价平仓单异常: {}", symbol, e.what()));
    return false;
  }
  // The order as it ended: what filled before the cancel took effect comes off
  // the layers, so that the caller acts on what the cycle still holds.
  const ExitOrderRead read = _read_pending_exit_order();
  const std::string state = lower(text_field(read.order, "state"));
  if (cancel_refused(answer)) {
    const std::string message = lower(text_field(answer, "msg"));
    const bool ended = terminal(state) || read.absent || message.find("not exist") != std::string::npos ||
                       message.find("not found") != std::string::npos;
    if (!ended) {
      log_warning(*context_.logs.main,
                  fmt::format("{} 取消合并限价平仓单失败，本轮不自动重开: {}", symbol, inline_json(answer)));
      return false;
    }
    log_warning(*context_.logs.main,
                fmt::format("{} 合并限价平仓单已不在挂单中，按已结束处理: {}", symbol, inline_json(answer)));
  } else if (!terminal(state)) {
    // Accepted, but the order is not yet seen ended (or cannot be read): its
    // filled part is not final. The record stays; the next pass follows it.
    log_warning(*context_.logs.main,
                fmt::format("{} 合并限价平仓单撤单尚未确认，保留挂单记录，下轮再核对", symbol));
    return false;
  }
  // Without a readable record of the order, the part seen filled last counts.
  const double filled = read.order.is_object() ? _check_pending_exit_order(read.order) : pending_exit_filled;
  if (in_position && same_quantity(filled, pending_exit_sz)) {
    // It filled in full before the cancel reached it: a take profit.
    _end_cycle_by_exit_fill();
    return true;
  }
  _take_exit_fill_off_layers(filled);
  log_info(*context_.logs.main, fmt::format("{} {}，已取消合并限价平仓挂单", symbol, reason));
  _clear_pending_exit_order();
  _save_strategy_state();
  return true;
}

void SymbolTrader::_reset_after_exit(double pause_seconds) {
  layer_sizes = Json();
  in_position = false;
  position_side = trade_mode;
  layer_idx = -1;
  fill_prices.clear();
  layer_highs.clear();
  _clear_pending_exit_order();
  sleep_until = pause_seconds > 0 ? epoch_seconds() + pause_seconds : 0;
  _save_strategy_state();
}

}  // namespace harbrook
