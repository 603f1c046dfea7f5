// The combined take-profit order: one resting limit order that closes every
// active layer at once. Placed (under a take-profit guard for guarded
// traders), followed on every pass, cancelled before a stop loss or after a
// manual close, and forgotten when its cycle ends. An order whose state cannot
// be read is kept and waited on; one that no longer matches its record stops
// the trader.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "engine/order_texts.h"
#include "engine/symbol_trader.h"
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

void SymbolTrader::_place_take_profit_all(const std::string& side, double price, double size) {
  if (external_inventory_enabled()) check_cycle_positions();
  const std::string client_id = _make_client_order_id("TP");
  const std::string closing = close_order_side(side);

  if (guarded_inventory()) {
    if (!execution_guard.is_null()) throw ConflictError("上笔委托尚未确认，不能重复提交止盈单");
    execution_guard = Json{{"kind", "limit_tp"}, {"clOrdId", client_id}, {"side", closing}, {"posSide", side},
                           {"size", size},       {"price", price},       {"created_at", epoch_seconds()}};
    _save_strategy_state();
  }

  const std::string action = side_text(side) + "限价止盈下单";
  Json order = {{"side", closing},        {"posSide", side},           {"ordType", "limit"},
                {"sz", quantity_text(Json(size))}, {"px", number_text(price)}, {"clOrdId", client_id}};
  const Json answer = _place_order(action, symbol, std::move(order));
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

Json SymbolTrader::_query_pending_exit_order() {
  if (!_has_pending_exit_order()) return Json();
  const Json params = exit_order_reference(symbol, pending_exit_order_id, pending_exit_cl_ord_id);
  Json answer;
  try {
    if (!trade_api) throw ConflictError("未配置交易所客户端");
    answer = trade_api->get_order(params);
  } catch (const std::exception& e) {
    log_error(*context_.logs.error, fmt::format("{} 查询合并限价平仓单异常: {}", symbol, e.what()));
    return Json();
  }
  if (answer.is_object() && answer.contains("code") && code_text(answer) != "0") {
    log_warning(*context_.logs.main,
                fmt::format("{} 查询合并限价平仓单失败，保留挂单状态: {}", symbol, inline_json(answer)));
    return Json();
  }
  const Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
  if (data == nullptr || !data->is_array() || data->empty()) {
    log_warning(*context_.logs.main, fmt::format("{} 查询合并限价平仓单无返回，保留挂单状态", symbol));
    return Json();
  }
  return (*data)[0];
}

bool SymbolTrader::_sync_pending_exit_order() {
  if (!_has_pending_exit_order()) return false;
  const Json order = _query_pending_exit_order();
  if (order.is_null()) return true;
  if (!order.is_object()) throw ConflictError(kExitMismatch);

  const std::optional<double> px = price_field(order, "px");
  bool same = text_field(order, "instId") == symbol && text_field(order, "posSide") == position_side &&
              (pending_exit_order_id.empty() || text_field(order, "ordId") == pending_exit_order_id) &&
              text_field(order, "side") == close_order_side(position_side) &&
              text_field(order, "ordType") == "limit" && order.contains("sz") && px && pending_exit_px &&
              *px == *pending_exit_px;
  if (!same) throw ConflictError(kExitMismatch);
  if (!same_quantity(quantity(order["sz"]), pending_exit_sz)) throw ConflictError(kExitMismatch);

  const double filled = quantity(order.value("accFillSz", Json()));
  if (filled - pending_exit_sz > kQuantityTolerance) throw ConflictError("新策略止盈成交数量异常");
  const std::string state = text_field(order, "state");
  if (state == "filled" && !same_quantity(filled, pending_exit_sz)) {
    throw ConflictError("新策略止盈成交状态与数量不一致");
  }
  pending_exit_filled = filled;

  if (state == "filled") {
    log_info(*context_.logs.trade,
             fmt::format("{} 最后一层合并限价平仓单已成交 @ {} 数量 {}，休眠 {} 秒", symbol,
                         number_text(*pending_exit_px), number_text(pending_exit_sz), number_text(sjjg)));
    _reset_after_exit(sjjg);
    return true;
  }
  if (state == "canceled" || state == "mmp_canceled") {
    if (filled > kQuantityTolerance && in_position) {
      const std::vector<double> remaining = reduce_layers(active_layer_sizes(), filled);
      if (remaining.empty()) {
        _reset_position_state();
      } else {
        Json stored = Json::array();
        for (double s : remaining) stored.push_back(s);
        layer_sizes = std::move(stored);
        layer_idx = static_cast<int>(remaining.size()) - 1;
        if (fill_prices.size() > remaining.size()) fill_prices.resize(remaining.size());
        if (layer_highs.size() > remaining.size()) layer_highs.resize(remaining.size());
      }
    }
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
  if (cancel_refused(answer)) {
    const Json order = _query_pending_exit_order();
    const std::string state = lower(text_field(order, "state"));
    const std::string message = lower(text_field(answer, "msg"));
    const bool ended = state == "filled" || state == "canceled" || state == "mmp_canceled" ||
                       message.find("not exist") != std::string::npos || message.find("not found") != std::string::npos;
    if (!ended) {
      log_warning(*context_.logs.main,
                  fmt::format("{} 取消合并限价平仓单失败，本轮不自动重开: {}", symbol, inline_json(answer)));
      return false;
    }
    log_warning(*context_.logs.main,
                fmt::format("{} 合并限价平仓单已不在挂单中，按已结束处理: {}", symbol, inline_json(answer)));
  }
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
