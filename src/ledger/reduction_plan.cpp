// The manual reduction plan: where a verified reduction comes off the records
// (inventory, then parked cycles oldest first, then the newest layers), which
// resting close orders must be cancelled or made smaller, and its completion.
//
// The plan is saved before any order is touched and never recomputed; its
// completion checks every order against the plan (same price, same filled
// quantity), so an order already cancelled or already at its target size after
// a crash counts as done and nothing is sent twice.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/quantities.h"
#include "exchange/exchange_api.h"
#include "ledger/external_algos.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"
#include "ledger/order_answer.h"

namespace harbrook {

using ledger::dec;
using ledger::exact;
using ledger::member;
using ledger::text;

namespace {

constexpr const char* kSides[] = {"long", "short"};
constexpr size_t kCyclesKept = 100;
constexpr size_t kFillIdsKept = 2000;
constexpr size_t kAdjustmentsKept = 100;

Json side_record(const SideAmounts& amounts) {
  return Json{{"long", amounts.long_side}, {"short", amounts.short_side}};
}

double number_or_zero(const Json& value) {
  const auto d = exact(value);
  return d ? d->to_double() : 0;
}

bool positive(const Decimal& value) { return value > Decimal::from_double(kQuantityTolerance); }

// The only row of a get-order answer, or null.
Json only_row(const Json& answer) {
  const Json& data = member(answer, "data");
  if (!answer.is_object() || text(answer, "code") != "0" || !data.is_array() || data.size() != 1) return Json();
  return data[0].is_object() ? data[0] : Json();
}

bool same_number(const Json& a, double b) {
  const auto x = exact(a);
  return x && same_quantity(*x, dec(b));
}

}  // namespace

Json ManualReconciliation::_plan_manual_reduction(const SideAmounts& actual, const SideAmounts& reductions,
                                                  const Json& fills) {
  Json inventory = external_inventory;
  Json cycles = parked_cycles.is_array() ? parked_cycles : Json::array();
  std::vector<double> layers = active_layer_sizes();
  bool clear_exit = false;
  Json actions = Json::array();

  const Json allocation = member(inventory, "pending_close_allocation");
  if (!allocation.is_null()) {
    std::vector<std::string> ids;
    for (const Json& fill : fills) ids.push_back(text(fill, "id"));
    std::sort(ids.begin(), ids.end());
    if (member(allocation, "fill_ids") != Json(ids)) {
      throw ConflictError("外部开平仓核对期间成交再次变化，保留记录等待对账");
    }
  }

  for (const char* side : kSides) {
    Decimal left = dec(reductions[side]);
    if (!inventory.is_null()) {
      const Decimal held = dec(quantity(inventory["positions"][side]));
      Decimal used = allocation.is_null() ? std::min(held, left)
                                          : dec(quantity(member(member(allocation, "external_reductions"), side)));
      if (used.sign() < 0) used = Decimal();
      if (positive(used - left) || positive(used - held)) throw ConflictError("外部平仓归属数量无效");
      const Decimal rest = held - used;
      inventory["positions"][side] = rest.sign() < 0 ? 0.0 : rest.to_double();
      left = left - used;
    }
    for (Json& cycle : cycles) {
      if (!positive(left)) break;
      if (text(cycle, "side") != side) continue;
      const Decimal remaining = dec(ledger::amount(member(cycle, "remaining")));
      const Decimal used = std::min(remaining, left);
      if (used.is_zero()) continue;
      left = left - used;
      cycle["remaining"] = (remaining - used).to_double();
      cycle["manual_reduced"] = (dec(number_or_zero(member(cycle, "manual_reduced"))) + used).to_double();
      actions.push_back(Json{{"ordId", text(cycle, "ordId")},
                             {"side", side},
                             {"remaining", cycle["remaining"]},
                             {"role", "parked"},
                             {"observed_filled", number_or_zero(member(cycle, "filled"))},
                             {"observed_size", number_or_zero(member(cycle, "size"))},
                             {"observed_price", number_or_zero(member(cycle, "price"))}});
    }
    if (positive(left)) {
      if (!in_position || position_side != side) throw ConflictError("减仓无法分配到当前策略方向");
      const double exit_filled = pending_exit_order_id.empty() ? 0 : pending_exit_filled;
      layers = reduce_layers(layers, (left + dec(exit_filled)).to_double());
      if (!pending_exit_order_id.empty()) {
        actions.push_back(Json{{"ordId", pending_exit_order_id},
                               {"side", side},
                               {"remaining", 0},
                               {"role", "active"},
                               {"observed_filled", exit_filled},
                               {"observed_size", pending_exit_sz},
                               {"observed_price", pending_exit_px.value_or(0)}});
        clear_exit = true;
      }
    }
    if (actual[side] <= kQuantityTolerance && reductions[side] > 0 && !inventory.is_null()) {
      for (const Json& order : inventory["orders"]) {
        if (text(order, "posSide") != side || text(order, "side") != close_order_side(side) ||
            terminal_state(text(order, "state"))) {
          continue;
        }
        actions.push_back(Json{{"ordId", text(order, "ordId")},
                               {"side", side},
                               {"remaining", 0},
                               {"role", "external"},
                               {"observed_filled", number_or_zero(member(order, "accFillSz"))},
                               {"observed_size", number_or_zero(member(order, "sz"))},
                               {"observed_price", number_or_zero(member(order, "px"))}});
      }
    }
  }

  if (!inventory.is_null()) {
    inventory.erase("pending_close_allocation");
    const Json& version = member(inventory, "version");
    if (version == 2 || version == 3) validate_algos(inventory, symbol);
  }

  for (Json& action : actions) {
    const std::string ord_id = text(action, "ordId");
    const std::string side = text(action, "side");
    const Json row = only_row(trade_api->get_order(Json{{"instId", symbol}, {"ordId", ord_id}}));
    if (row.is_null()) throw ConflictError("无法确认减仓后的平仓委托");
    if (text(row, "instId") != symbol || text(row, "ordId") != ord_id || text(row, "posSide") != side ||
        text(row, "side") != close_order_side(side) || text(row, "ordType") != "limit") {
      throw ConflictError("减仓调整只允许已登记的限价平仓单");
    }
    const double original_size = quantity(member(row, "sz"));
    const double filled = quantity(member(row, "accFillSz"));
    const double price = number_or_zero(member(row, "px"));
    action["original_size"] = original_size;
    action["filled"] = filled;
    action["price"] = price;
    action["clOrdId"] = text(row, "clOrdId");
    if (!same_quantity(filled, action["observed_filled"].get<double>()) ||
        !same_quantity(original_size, action["observed_size"].get<double>()) ||
        !same_quantity(price, action["observed_price"].get<double>())) {
      throw ConflictError("制定减仓方案时平仓委托发生变化，等待重新同步");
    }
    if (positive(dec(filled) + dec(action["remaining"].get<double>()) - dec(original_size))) {
      throw ConflictError("手动减仓调整不能增大原平仓委托");
    }
  }

  return Json{{"actual", side_record(actual)},
              {"reductions", side_record(reductions)},
              {"fills", fills},
              {"external_inventory", inventory},
              {"parked_cycles", cycles},
              {"completed_cycles", completed_cycles.is_array() ? completed_cycles : Json::array()},
              {"layer_sizes", layers},
              {"clear_exit", clear_exit},
              {"actions", actions},
              {"created_at", ledger_now()}};
}

void ManualReconciliation::_finish_manual_reduction() {
  if (manual_reduction_guard.is_null()) return;
  Json plan = manual_reduction_guard;

  for (Json& action : plan["actions"]) {
    const std::string ord_id = text(action, "ordId");
    const std::string side = text(action, "side");
    const Decimal filled = dec(number_or_zero(member(action, "filled")));
    const Decimal remaining = dec(number_or_zero(member(action, "remaining")));
    const Decimal target = filled + remaining;
    for (int attempt = 1;; ++attempt) {
      const Json row = only_row(trade_api->get_order(Json{{"instId", symbol}, {"ordId", ord_id}}));
      if (row.is_null()) throw ConflictError("减仓挂单调整尚未确认");
      if (text(row, "ordId") != ord_id || text(row, "instId") != symbol || text(row, "posSide") != side ||
          text(row, "side") != close_order_side(side) || text(row, "ordType") != "limit" ||
          !same_number(member(row, "px"), number_or_zero(member(action, "price"))) ||
          !same_number(member(row, "accFillSz"), filled.to_double())) {
        throw ConflictError("减仓调整期间委托继续成交或参数变化，请先对账");
      }
      const std::string state = text(row, "state");
      const bool ended = terminal_state(state);
      const bool cancel = !positive(remaining);
      if ((cancel && ended) || (!ended && same_number(member(row, "sz"), target.to_double()))) {
        action["confirmed"] = Json{{"state", state}, {"sz", row["sz"]}, {"accFillSz", row["accFillSz"]}};
        break;
      }
      if (ended || !same_number(member(row, "sz"), number_or_zero(member(action, "original_size"))) || attempt >= 2) {
        throw ConflictError("减仓挂单调整尚未确认，请等待下一轮");
      }
      const Json answer = cancel ? trade_api->cancel_order(Json{{"instId", symbol}, {"ordId", ord_id}})
                                 : trade_api->amend_order(Json{{"instId", symbol}, {"ordId", ord_id},
                                                               {"newSz", target.normalized().plain_text()}});
      ensure_order_ok(answer, "同步手动减仓后的平仓委托");
    }
  }

  const SideAmounts now_held = totals(symbol, _read_position_rows());
  const Json& planned = plan["actual"];
  for (const char* side : kSides) {
    if (now_held[side] > number_or_zero(member(planned, side)) + kQuantityTolerance) {
      throw ConflictError("减仓调整期间仓位再次变化，已保留调整记录");
    }
  }

  // Apply the plan to the records. They change together with the save that
  // clears the plan: when that save fails, every field goes back to what it was,
  // the plan still pending, and the next pass completes it again (its orders
  // are then found already at their targets).
  const TraderState before = *this;
  try {
    _apply_manual_reduction(std::move(plan));
    _save_strategy_state();
  } catch (...) {
    static_cast<TraderState&>(*this) = before;
    throw;
  }
}

void ManualReconciliation::_apply_manual_reduction(Json plan) {
  const Json& planned = plan["actual"];
  Json cycles = plan["parked_cycles"];
  Json inventory = plan["external_inventory"];
  for (const Json& action : plan["actions"]) {
    const std::string role = text(action, "role");
    const Json& confirmed = action["confirmed"];
    if (role == "parked") {
      for (Json& cycle : cycles) {
        if (text(cycle, "ordId") != text(action, "ordId")) continue;
        cycle["size"] = (dec(action["filled"].get<double>()) + dec(action["remaining"].get<double>())).to_double();
        cycle["filled"] = quantity(confirmed["accFillSz"]);
        cycle["state"] = confirmed["state"];
      }
    } else if (role == "external" && !inventory.is_null()) {
      for (Json& order : inventory["orders"]) {
        if (text(order, "ordId") != text(action, "ordId")) continue;
        order["state"] = confirmed["state"];
        order["sz"] = confirmed["sz"];
        order["accFillSz"] = confirmed["accFillSz"];
      }
    }
  }
  external_inventory = inventory;
  Json completed = plan["completed_cycles"];
  Json still_parked = Json::array();
  for (const Json& cycle : cycles) {
    if (ledger::amount(member(cycle, "remaining")) <= kQuantityTolerance) {
      completed.push_back(cycle);
    } else {
      still_parked.push_back(cycle);
    }
  }
  ledger::keep_newest(completed, kCyclesKept);
  completed_cycles = completed;
  parked_cycles = still_parked;
  const Json& layers = plan["layer_sizes"];
  layer_sizes = layers.empty() ? Json() : layers;

  if (in_position) {
    if (layers.empty()) {
      _reset_position_state();
      position_side = trade_mode;
      last_observed_price.reset();
    } else {
      layer_idx = static_cast<int>(layers.size()) - 1;
      if (fill_prices.size() > layers.size()) fill_prices.resize(layers.size());
      if (layer_highs.size() > layers.size()) layer_highs.resize(layers.size());
    }
  }
  if (plan["clear_exit"] == true) _clear_pending_exit_order();
  const bool fully_flat = number_or_zero(member(planned, "long")) <= kQuantityTolerance &&
                          number_or_zero(member(planned, "short")) <= kQuantityTolerance;
  if (fully_flat) {
    _reset_position_state();
    position_side = trade_mode;
    last_observed_price.reset();
  }

  Json orders = Json::array();
  std::int64_t newest = 0;
  for (const Json& fill : plan["fills"]) {
    manual_fill_ids.push_back(fill["id"]);
    orders.push_back(fill["ordId"]);
    newest = std::max(newest, ledger::milliseconds(fill["ts"]));
  }
  ledger::keep_newest(manual_fill_ids, kFillIdsKept);
  if (newest > 0) manual_reconcile_after_ms = newest;
  Json event{{"at", ledger_now()},
             {"reductions", plan["reductions"]},
             {"remaining", planned},
             {"fully_flat", fully_flat},
             {"orders", orders}};
  if (plan.contains("source")) event["source"] = plan["source"];
  manual_adjustments.push_back(event);
  ledger::keep_newest(manual_adjustments, kAdjustmentsKept);
  manual_reduction_guard = Json();
}

}  // namespace harbrook
