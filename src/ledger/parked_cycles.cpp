// Parked cycles: re-reading the take-profit orders of older cycles, parking the
// active cycle's take-profit order on rollover, and retiring cycles whose
// remainder reached zero.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "exchange/exchange_api.h"
#include "ledger/cycle_ledger.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/order_answer.h"

namespace harbrook {

using ledger::amount;
using ledger::dec;
using ledger::member;
using ledger::text;

namespace {

constexpr size_t kCompletedCyclesKept = 100;

bool cancelled(const std::string& state) { return state == "canceled" || state == "mmp_canceled"; }

bool known_state(const std::string& state) {
  return state == "live" || state == "partially_filled" || state == "filled" || cancelled(state);
}

// A quantity or price of the order row compared with the stored one; a value
// that does not read as a number is a difference.
bool same_value(const Json& row_value, const Json& stored) {
  const auto a = ledger::exact(row_value);
  const auto b = ledger::exact(stored);
  return a && b && same_quantity(*a, *b);
}

}  // namespace

Json CycleLedger::_read_cycle_order(const Json& cycle) {
  const std::string ord_id = text(cycle, "ordId");
  const std::string cl_ord_id = text(cycle, "clOrdId");
  Json params{{"instId", symbol}};
  if (!ord_id.empty()) {
    params["ordId"] = ord_id;
  } else {
    params["clOrdId"] = cl_ord_id;
  }
  const Json answer = trade_api->get_order(params);
  const Json& data = member(answer, "data");
  if (!answer.is_object() || text(answer, "code") != "0" || !data.is_array() || data.empty()) {
    throw ConflictError("旧轮止盈单状态无法确认，本轮暂停交易并保留记录");
  }
  const Json& row = data[0];
  const std::string side = text(cycle, "side");
  const bool same = row.is_object() && text(row, "instId") == symbol && text(row, "posSide") == side &&
                    text(row, "side") == close_order_side(side) && text(row, "ordType") == "limit" &&
                    (ord_id.empty() || text(row, "ordId") == ord_id) &&
                    (cl_ord_id.empty() || text(row, "clOrdId") == cl_ord_id) &&
                    same_value(member(row, "sz"), member(cycle, "size")) &&
                    same_value(member(row, "px"), member(cycle, "price"));
  if (!same) throw ConflictError("旧轮止盈单身份或参数发生变化，请先对账");

  const double size = amount(member(cycle, "size"));
  const double filled = amount(member(row, "accFillSz"));
  const double stored_filled = member(cycle, "filled").is_null() ? 0 : amount(member(cycle, "filled"));
  if (filled > size + kQuantityTolerance || filled < stored_filled - kQuantityTolerance) {
    throw ConflictError("旧轮止盈成交数量异常，请先对账");
  }
  const std::string state = text(row, "state");
  if (!known_state(state)) throw ConflictError("旧轮止盈单状态未知，请先对账");
  if (state == "filled" && !same_quantity(filled, size)) throw ConflictError("旧轮止盈成交状态与数量不一致");

  const double now = ledger_now();
  double created_at = now;
  const Json& c_time = member(row, "cTime");
  if (!c_time.is_null() && !(c_time.is_string() && c_time.get<std::string>().empty())) {
    const auto ms = ledger::exact(c_time);
    created_at = ms ? (*ms / Decimal(1000)).to_double() : 0;
  } else if (!member(cycle, "created_at").is_null()) {
    const auto stored = ledger::exact(member(cycle, "created_at"));
    created_at = stored ? stored->to_double() : 0;
  }
  if (!(created_at > 0) || created_at > now + 300) {
    throw ConflictError("止盈挂单创建时间无效，不能计算下一轮等待间隔");
  }

  Json result = cycle;
  result["ordId"] = text(row, "ordId");
  result["filled"] = filled;
  result["created_at"] = created_at;
  result["remaining"] = std::max(0.0, (dec(size) - dec(filled)).to_double());
  result["state"] = state;
  result["updated_at"] = now;
  return result;
}

void CycleLedger::sync_parked_cycles() {
  if (!manual_reduction_guard.is_null()) _finish_manual_reduction();
  if (!execution_guard.is_null()) {
    throw ConflictError("上次轮次订单尚未完成确认，请按记录的订单编号对账；禁止自动重复下单");
  }
  const bool has_exit = !pending_exit_order_id.empty() || !pending_exit_cl_ord_id.empty();
  if (!rollover_enabled() && has_exit) _sync_pending_exit_order();

  Json cycles = Json::array();
  if (parked_cycles.is_array()) {
    for (const Json& cycle : parked_cycles) cycles.push_back(_read_cycle_order(cycle));
  }

  if (rollover_enabled() && has_exit) {
    const double now = ledger_now();
    Json current{{"ordId", pending_exit_order_id},
                 {"clOrdId", pending_exit_cl_ord_id},
                 {"side", position_side},
                 {"size", pending_exit_sz},
                 {"filled", 0},
                 {"price", pending_exit_px ? Json(*pending_exit_px) : Json()},
                 {"created_at", pending_exit_created_at > 0 ? pending_exit_created_at : now}};
    Json parked = _read_cycle_order(current);
    if (cancelled(text(parked, "state"))) throw ConflictError("当前合并止盈单已撤销，不能转入新轮次，请先对账");
    for (const Json& cycle : cycles) {
      if (text(cycle, "ordId") == text(parked, "ordId")) throw ConflictError("同一止盈单存在重复轮次记录，请先对账");
    }
    const double next_entry_at = (dec(parked["created_at"].get<double>()) + dec(sjjg)).to_double();
    parked["next_entry_at"] = next_entry_at;
    cycles.push_back(parked);
    const std::string ord_id = text(parked, "ordId");
    _reset_position_state();
    sleep_until = next_entry_at > now ? next_entry_at : 0;
    if (trade_log) {
      log_info(*trade_log, fmt::format("{} 已保留旧轮止盈单 {}；等待间隔 {} 秒，距新轮允许开仓还剩 {:.0f} 秒", symbol,
                                       ord_id, number_text(sjjg), std::max(0.0, next_entry_at - now)));
    }
  }

  Json still_parked = Json::array();
  for (const Json& cycle : cycles) {
    if (amount(cycle["remaining"]) > kQuantityTolerance) {
      still_parked.push_back(cycle);
    } else {
      completed_cycles.push_back(cycle);
    }
  }
  ledger::keep_newest(completed_cycles, kCompletedCyclesKept);
  parked_cycles = still_parked;
  if (!cycles.empty()) _save_strategy_state();

  auto any_cancelled = [this] {
    return std::any_of(parked_cycles.begin(), parked_cycles.end(),
                       [](const Json& cycle) { return cancelled(text(cycle, "state")); });
  };
  if (any_cancelled()) {
    check_cycle_positions();
    if (any_cancelled()) {
      throw ConflictError("旧轮止盈单已撤销但仍有剩余仓位，保留记录并暂停新交易，请先对账");
    }
  }
}

}  // namespace harbrook
